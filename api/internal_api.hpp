#ifndef VELMORA_API_INTERNAL_API_HPP
#define VELMORA_API_INTERNAL_API_HPP

namespace api {

// The engine behind velmora::Vio. Only what the public value types need is
// declared so far: the implementations of velmora::VioOutput (Output, in
// api/output.hpp) and velmora::Camera (CameraImpl, in api/camera_impl.hpp).
class InternalAPI {
public:
    class Output;
    class CameraImpl;

    virtual ~InternalAPI() = default;
};

} // namespace api

#endif
