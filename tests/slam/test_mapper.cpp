// The mapper on hand-built maps with a recording sink: which key frames and
// updated ids each output lists, its mesh, the frame poses against Eigen
// products of the map pose and the rig's IMU-to-camera matrices, and which
// output carries a key frame's pictures.

#include "slam/pipeline/mapper.hpp"

#include "reconstruction/mesh.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/support/mapper_scene.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_mapper {

namespace {

using velmora::mapping::Frame;
using velmora::mapping::MapperOutput;
using velmora_test::MapperRig;
using velmora_test::RecordingSink;

// A map pose as the 4x4 camera-to-world matrix, from Eigen's own rotation.
Eigen::Matrix4d eigenMatrix(const util::SE3 &pose) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = pose.q.normalized().toRotationMatrix();
    m.topRightCorner<3, 1>() = pose.t;
    return m;
}

double difference(const velmora::Pose &pose, const Eigen::Matrix4d &expected) {
    return (velmora_test::matrixOf(pose) - expected).cwiseAbs().maxCoeff();
}

std::shared_ptr<const reconstruction::Mesh> triangle(float size) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {size, 0, 0}, {0, size, 0}};
    mesh->faces = {{0, 1, 2}};
    return mesh;
}

// Who receives the outputs: the caller's callback through the sink, or only
// the pipeline's own mapping callback (dense reconstruction), with a sink
// that has no callback or no sink at all.
enum class Receiver { CALLER, INTERNAL_WITH_SINK, INTERNAL_WITHOUT_SINK };

struct Scene {
    explicit Scene(Receiver receiver) : sink(receiver == Receiver::CALLER) {
        slam::Mapper::MappingCallback internal;
        if (receiver != Receiver::CALLER) {
            internal = [this](std::shared_ptr<MapperOutput> output) { internalOutputs.push_back(std::move(output)); };
        }
        mapper = slam::Mapper::create(receiver == Receiver::INTERNAL_WITHOUT_SINK ? nullptr : &sink, internal,
            *rig.frameSet(rig.pictures(1), true, false, false));
    }

    void add(int id) {
        velmora_test::putKeyFrame(*map, id);
        mapper->addKeyFrame(map->getKeyFrame(id, false), *rig.frameSet(rig.pictures(id), true, false, false));
    }
    // Only in the map, as a loaded map's key frames are.
    void load(int id) { velmora_test::putKeyFrame(*map, id); }
    void remove(int id) { map->removeKeyFrame(id, false); }
    // One ulp up in one of the seven pose components (x, y, z, then the
    // quaternion's x, y, z, w).
    void nudge(int id, int component) {
        util::SE3 &pose = map->getKeyFrame(id, false).pose;
        double *values[] = {&pose.t.x(), &pose.t.y(), &pose.t.z(), &pose.q.x(), &pose.q.y(), &pose.q.z(),
            &pose.q.w()};
        double &value = *values[component];
        value = std::nextafter(value, std::numeric_limits<double>::infinity());
    }
    // The same pose, written again.
    void rewrite(int id) {
        slam::KeyFrame &keyFrame = map->getKeyFrame(id, false);
        const util::SE3 same = keyFrame.pose;
        keyFrame.pose = same;
    }
    void deliver(bool finalMap = false) {
        mapper->updateMap(*map);
        std::map<std::int64_t, util::SE3> poses;
        for (const auto &[id, keyFrame] : map->keyFrames()) poses[id] = keyFrame.pose;
        posesAtDelivery.push_back(poses);
        mapper->triggerCallback(finalMap);
        if (finalMap) mapper->waitForCallback();
    }
    void mesh(int number) {
        mapper->setMesh(number < 0 ? nullptr : meshes.at(static_cast<std::size_t>(number)));
    }

    std::vector<std::shared_ptr<const MapperOutput>> outputs() const {
        if (!internalOutputs.empty()) return {internalOutputs.begin(), internalOutputs.end()};
        return sink.outputs;
    }

    MapperRig rig;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    RecordingSink sink;
    std::vector<std::shared_ptr<MapperOutput>> internalOutputs;
    std::unique_ptr<slam::Mapper> mapper;
    std::vector<std::shared_ptr<const reconstruction::Mesh>> meshes = {triangle(1), triangle(2)};
    std::vector<std::map<std::int64_t, util::SE3>> posesAtDelivery;
};

struct Expected {
    std::vector<std::int64_t> keyFrames;
    std::vector<std::int64_t> updated;
    // Key frames (of this and the previous output) whose frames are new
    // objects: moved, or stripped of the pictures the previous output took.
    std::vector<std::int64_t> newFrames = {};
    // -1: no mesh; otherwise the scene's mesh of that number, and outputs
    // with the same number share one wrapper.
    int mesh = -1;
    bool finalMap = false;
};

struct MapperCase {
    std::string name;
    Receiver receiver;
    std::function<void(Scene &)> script;
    std::vector<Expected> outputs;
};

std::vector<MapperCase> mapperCases() {
    std::vector<MapperCase> cases = {
        {"no key frames", Receiver::CALLER, [](Scene &s) { s.deliver(); }, {{{}, {}}}},
        {"no key frames, with the current mesh", Receiver::CALLER,
            [](Scene &s) {
                s.mesh(0);
                s.deliver();
            },
            {{{}, {}, {}, 0}}},
        {"added, then gone from the map: listed once, then never again", Receiver::CALLER,
            [](Scene &s) {
                s.add(3);
                s.add(5);
                s.deliver();
                s.remove(3);
                s.deliver();
                s.deliver();
            },
            {{{3, 5}, {5, 3}}, {{5}, {3}, {5}}, {{5}, {}}}},
        {"added and gone before the first output", Receiver::CALLER,
            [](Scene &s) {
                s.add(3);
                s.add(5);
                s.remove(3);
                s.deliver();
            },
            {{{5}, {5, 3}}}},
        {"a pose written again bit for bit", Receiver::CALLER,
            [](Scene &s) {
                s.add(3);
                s.add(5);
                s.deliver();
                s.deliver();
                s.rewrite(3);
                s.deliver();
            },
            {{{3, 5}, {5, 3}}, {{3, 5}, {}, {3, 5}}, {{3, 5}, {}}}},
        {"ids listed from the largest", Receiver::CALLER,
            [](Scene &s) {
                s.add(7);
                s.add(2);
                s.add(11);
                s.deliver();
            },
            {{{2, 7, 11}, {11, 7, 2}}}},
        {"key frames of a loaded map are left out, the added one stays", Receiver::CALLER,
            [](Scene &s) {
                for (int id = 0; id < 100; ++id) s.load(id);
                s.add(100);
                s.deliver();
                s.nudge(50, 0);
                s.deliver();
            },
            {{{100}, {100}}, {{100}, {}, {100}}}},
        {"null keeps the mesh; the same mesh keeps its wrapper", Receiver::CALLER,
            [](Scene &s) {
                s.mesh(0);
                s.deliver();
                s.mesh(-1);
                s.deliver();
                s.mesh(0);
                s.deliver();
                s.mesh(1);
                s.deliver();
            },
            {{{}, {}, {}, 0}, {{}, {}, {}, 0}, {{}, {}, {}, 0}, {{}, {}, {}, 1}}},
        {"the final output comes last", Receiver::CALLER,
            [](Scene &s) {
                s.add(4);
                s.deliver();
                s.nudge(4, 2);
                s.deliver(true);
            },
            {{{4}, {4}}, {{4}, {4}, {4}, -1, true}}},
    };
    for (Receiver receiver : {Receiver::INTERNAL_WITH_SINK, Receiver::INTERNAL_WITHOUT_SINK}) {
        // The pipeline's own receiver alone: every delivery completes at
        // once, and the final wait returns.
        cases.push_back({receiver == Receiver::INTERNAL_WITH_SINK ? "internal receiver, sink without callback"
                                                                  : "internal receiver, no sink",
            receiver,
            [](Scene &s) {
                s.add(1);
                s.deliver();
                s.deliver(true);
            },
            {{{1}, {1}}, {{1}, {}, {1}, -1, true}}});
    }
    for (int component = 0; component < 7; ++component) {
        cases.push_back({"a pose one ulp off in component " + std::to_string(component), Receiver::CALLER,
            [component](Scene &s) {
                s.add(3);
                s.add(5);
                s.deliver();
                s.deliver();
                s.nudge(3, component);
                s.deliver();
            },
            {{{3, 5}, {5, 3}}, {{3, 5}, {}, {3, 5}}, {{3, 5}, {3}, {3}}}});
    }
    return cases;
}

TEST(Mapper, OutputsFollowTheMap) {
    for (const MapperCase &c : mapperCases()) {
        SCOPED_TRACE(c.name);
        Scene scene(c.receiver);
        c.script(scene);
        const std::vector<std::shared_ptr<const MapperOutput>> outputs = scene.outputs();
        if (c.receiver != Receiver::CALLER) {
            EXPECT_TRUE(scene.sink.outputs.empty());
        }
        ASSERT_EQ(outputs.size(), c.outputs.size());
        std::map<int, const velmora::mapping::Mesh *> wrappers;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            const MapperOutput &output = *outputs[i];
            const Expected &expected = c.outputs[i];
            std::vector<std::int64_t> ids;
            for (const auto &[id, keyFrame] : output.map->keyFrames) {
                EXPECT_EQ(keyFrame->id, id);
                ids.push_back(id);
                // The map pose current when the output was made.
                const util::SE3 &pose = scene.posesAtDelivery[i].at(id);
                EXPECT_LT(difference(keyFrame->frameSet->primaryFrame->cameraPose.pose, eigenMatrix(pose)), 1e-12);
                EXPECT_EQ(keyFrame->frameSet->primaryFrame->cameraPose.pose.time, 10.0 + double(id));
            }
            EXPECT_EQ(ids, expected.keyFrames);
            EXPECT_EQ(output.updatedKeyFrames, expected.updated);
            EXPECT_EQ(output.finalMap, expected.finalMap);
            if (expected.mesh < 0) {
                EXPECT_EQ(output.mesh, nullptr);
            } else {
                ASSERT_NE(output.mesh, nullptr);
                const auto *wrapper = dynamic_cast<const slam::MeshWrapper *>(output.mesh.get());
                ASSERT_NE(wrapper, nullptr);
                EXPECT_EQ(wrapper->mesh, scene.meshes.at(static_cast<std::size_t>(expected.mesh)));
                const auto known = wrappers.emplace(expected.mesh, wrapper).first;
                EXPECT_EQ(known->second, wrapper) << "the same mesh wrapped again";
            }
            if (i == 0) continue;
            std::vector<std::int64_t> renewed;
            for (const auto &[id, keyFrame] : output.map->keyFrames) {
                const auto before = outputs[i - 1]->map->keyFrames.find(id);
                if (before == outputs[i - 1]->map->keyFrames.end()) continue;
                // Every output has frame-set objects of its own.
                EXPECT_NE(before->second->frameSet, keyFrame->frameSet);
                if (before->second->frameSet->primaryFrame != keyFrame->frameSet->primaryFrame) renewed.push_back(id);
            }
            EXPECT_EQ(renewed, expected.newFrames);
        }
    }
}

// Every frame of a key frame at the map pose times the rig's camera
// transform: secondary and unregistered depth at camera 1, colour and
// registered depth at camera 0. Outputs already made keep their poses.
TEST(Mapper, FramePosesAreTheMapPoseTimesTheRigTransforms) {
    MapperRig rig;
    const Eigen::Matrix4d camera1ToCamera0 = rig.cameras[0].imuToCamera * rig.cameras[1].imuToCamera.inverse();
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered depth" : "depth camera of its own");
        RecordingSink sink(true);
        const auto first = rig.frameSet(rig.pictures(1), true, true, registered);
        auto mapper = slam::Mapper::create(&sink, {}, *first);
        auto map = slam::Map::create();
        slam::KeyFrame &keyFrame = velmora_test::putKeyFrame(*map, 8);
        mapper->addKeyFrame(keyFrame, *first);
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
        const util::SE3 firstPose = keyFrame.pose;
        keyFrame.pose = util::SE3(Eigen::Vector3d(-1.5, 2.0, 0.7),
            Eigen::Quaterniond(Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.6, -0.2, 0.5).normalized())));
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
        ASSERT_EQ(sink.outputs.size(), 2u);

        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const Eigen::Matrix4d primary = eigenMatrix(i == 0 ? firstPose : keyFrame.pose);
            const velmora::mapping::FrameSet &frames = *sink.outputs[i]->map->keyFrames.at(8)->frameSet;
            ASSERT_TRUE(frames.secondaryFrame && frames.rgbFrame && frames.depthFrame);
            EXPECT_LT(difference(frames.primaryFrame->cameraPose.pose, primary), 1e-12);
            EXPECT_LT(difference(frames.rgbFrame->cameraPose.pose, primary), 1e-12);
            EXPECT_LT(difference(frames.secondaryFrame->cameraPose.pose, primary * camera1ToCamera0), 1e-12);
            EXPECT_LT(difference(frames.depthFrame->cameraPose.pose, registered ? primary : primary * camera1ToCamera0),
                1e-12);
            for (const auto *frame : {&frames.primaryFrame, &frames.secondaryFrame, &frames.rgbFrame, &frames.depthFrame}) {
                EXPECT_EQ((*frame)->cameraPose.pose.time, 18.0);
            }
        }
    }
}

// One tracking camera: a depth map seen by a camera of its own has no second
// tracking camera to sit at, so it takes the first camera's pose, with one
// warning for the mapper's whole life.
TEST(Mapper, WithOneTrackingCameraAnUnregisteredDepthMapSitsAtTheFirstCamera) {
    MapperRig rig;
    RecordingSink sink(true);
    const auto first = rig.frameSet(rig.pictures(1), false, true, false);
    auto mapper = slam::Mapper::create(&sink, {}, *first);
    auto map = slam::Map::create();
    const std::string warnings = velmora_test::captureOutput([&] {
        for (int id = 1; id <= 3; ++id) {
            mapper->addKeyFrame(
                velmora_test::putKeyFrame(*map, id), *rig.frameSet(rig.pictures(id), false, true, false));
        }
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
    }).err;
    ASSERT_EQ(sink.outputs.size(), 1u);
    for (const auto &[id, keyFrame] : sink.outputs[0]->map->keyFrames) {
        const velmora::mapping::FrameSet &frames = *keyFrame->frameSet;
        EXPECT_EQ(frames.secondaryFrame, nullptr);
        ASSERT_NE(frames.depthFrame, nullptr);
        EXPECT_LT(difference(frames.depthFrame->cameraPose.pose, eigenMatrix(map->getKeyFrame(int(id), false).pose)),
            1e-12);
    }
    const std::string text = "one tracking camera";
    const std::size_t at = warnings.find(text);
    EXPECT_NE(at, std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(text, at + 1), std::string::npos) << "warned more than once:\n" << warnings;
}

// The pictures of a key frame travel in the first output that holds it:
// later outputs carry none, the first keeps them for as long as it is held,
// and an output nobody keeps (dropped by a full queue) frees them.
TEST(Mapper, PicturesTravelWithTheFirstOutputOnly) {
    MapperRig rig;
    RecordingSink sink(true, false);
    auto mapper = slam::Mapper::create(&sink, {}, *rig.frameSet(rig.pictures(1), true, true, false));
    auto map = slam::Map::create();

    std::vector<std::weak_ptr<util::Bitmap>> pictures;
    const auto add = [&](int id) {
        const MapperRig::Pictures p = rig.pictures(id);
        for (const auto &bitmap : {p.grey0, p.grey1, p.colour, p.depth}) pictures.push_back(bitmap);
        mapper->addKeyFrame(velmora_test::putKeyFrame(*map, id), *rig.frameSet(p, true, true, false));
    };
    const auto deliver = [&] {
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
        return sink.outputs.back();
    };
    const auto imageCount = [](const MapperOutput &output, std::int64_t id) {
        const velmora::mapping::FrameSet &frames = *output.map->keyFrames.at(id)->frameSet;
        int count = 0;
        for (const auto &frame : {frames.primaryFrame, frames.secondaryFrame, frames.rgbFrame, frames.depthFrame}) {
            count += frame && frame->image;
        }
        return count;
    };

    add(1);
    const auto firstOutput = deliver();
    add(2);
    deliver();
    // Moving key frame 1 gives it new frames, still without pictures.
    map->getKeyFrame(1, false).pose.t.x() += 1.0;
    const auto third = deliver();
    sink.completions.clear();

    EXPECT_EQ(imageCount(*firstOutput, 1), 4);
    EXPECT_EQ(imageCount(*sink.outputs[1], 1), 0);
    EXPECT_EQ(imageCount(*sink.outputs[1], 2), 4);
    EXPECT_EQ(imageCount(*third, 1), 0);
    EXPECT_EQ(imageCount(*third, 2), 0);
    // The frames handed out are never written: the first output still shows
    // key frame 1 where it was.
    EXPECT_EQ(firstOutput->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose.position.x,
        velmora_test::putKeyFrame(*slam::Map::create(), 1).pose.t.x());
    EXPECT_EQ(third->map->keyFrames.at(1)->frameSet->primaryFrame->cameraPose.pose.position.x,
        map->getKeyFrame(1, false).pose.t.x());

    // Key frame 2's pictures live only in the second output (the test's own
    // references are gone): dropping it frees them.
    for (std::size_t i = 4; i < 8; ++i) EXPECT_FALSE(pictures[i].expired()) << i;
    sink.outputs.erase(sink.outputs.begin() + 1);
    for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(pictures[i].expired()) << i;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(pictures[i].expired()) << "held by the first output " << i;
}

} // namespace

} // namespace test_mapper
