#ifndef VELMORA_TESTS_SUPPORT_SCENE_RENDERER_HPP
#define VELMORA_TESTS_SUPPORT_SCENE_RENDERER_HPP

// The renderer lives in the synthetic-data library that tests, benchmarks
// and tools share.
#include "synthetic/scene_renderer.hpp"

#endif
