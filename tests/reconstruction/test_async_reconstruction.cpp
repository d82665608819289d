// The reconstruction driver with a stand-in meshing of set duration (which
// records the key frames of each pass and makes one vertex per key frame):
// its states, the colour copies it keeps, the SLAM pipeline's feeding rule,
// the final mesh file and its failures, one table of cases; and the
// immutability of published meshes.

#include "reconstruction/async_reconstruction.hpp"

#include "reconstruction/support/key_frames.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_async_reconstruction {

namespace {

namespace fs = std::filesystem;
using reconstruction::Mesh;
using velmora::mapping::Frame;
using velmora::mapping::KeyFrame;
using velmora::mapping::MapperOutput;

// What the stand-in saw and does, shared with the test thread.
struct Log {
    std::mutex mutex;
    // The key-frame ids of every pass, in order.
    std::vector<std::vector<std::int64_t>> passes;
    // Per pass, the colour frame of each key frame (null for none).
    std::vector<std::vector<std::shared_ptr<Frame>>> colorFrames;
    // Pass index that throws, and how.
    int throwingPass = -1;
    // Chooses the exception type for throwingPass; without a throwing pass it has no effect.
    bool throwBadAlloc = false;
    // Passes fill no vertex.
    bool emptyMeshes = false;
    // Passes give their meshes a texture page of their own, kept here too.
    bool withPages = false;
    // Each entry is a cv::Mat header sharing the page's pixels, so it accounts for one reference
    // in the page's count.
    std::vector<cv::Mat> pages;

    // Returns a copy made under the lock, so the caller can compare it while a pass may still be
    // appending.
    std::vector<std::vector<std::int64_t>> passesSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return passes;
    }
};

// Takes `duration` per pass; vertex k of a pass is (id of key frame k, pass,
// 0), and the first three make a face.
class StandIn : public reconstruction::SyncReconstruction {
public:
    StandIn(std::shared_ptr<Log> log, std::chrono::milliseconds duration) : log(std::move(log)), duration(duration) {}

    // Records the pass before it can throw, so a failed pass still takes an index and the next one
    // counts on from it. The sleep comes before the lock; otherwise passesSeen would block the
    // test thread for the whole duration.
    void process(const std::vector<KeyFrame> &keyFrames, Mesh &mesh) override {
        std::this_thread::sleep_for(duration);
        std::lock_guard<std::mutex> lock(log->mutex);
        // Taken before the new entry is added, so the first pass has index 0, the same counting as
        // throwingPass.
        const int pass = static_cast<int>(log->passes.size());
        std::vector<std::int64_t> &ids = log->passes.emplace_back();
        std::vector<std::shared_ptr<Frame>> &colors = log->colorFrames.emplace_back();
        for (const KeyFrame &keyFrame : keyFrames) {
            ids.push_back(keyFrame.id);
            colors.push_back(keyFrame.frameSet->rgbFrame);
        }
        if (pass == log->throwingPass) {
            if (log->throwBadAlloc) throw std::bad_alloc();
            throw std::runtime_error("the stand-in's pass failed");
        }
        if (log->withPages) {
            // Copying a cv::Mat shares its pixels, so the log and the mesh refer to this one page.
            // The local header gives up its reference on return, leaving one for each remaining
            // holder.
            const cv::Mat page(2, 2, CV_8UC3, cv::Scalar::all(pass));
            log->pages.push_back(page);
            mesh.textures = {cv::Mat(), page};
        }
        if (log->emptyMeshes) return;
        for (const KeyFrame &keyFrame : keyFrames) {
            mesh.vertices.push_back({static_cast<float>(keyFrame.id), static_cast<float>(pass), 0.0f});
        }
        // One face however many vertices there are: three key frames or more give 1 face, fewer
        // give none.
        if (mesh.vertices.size() >= 3) mesh.faces.push_back({0, 1, 2});
    }

private:
    std::shared_ptr<Log> log;
    std::chrono::milliseconds duration;
};

// A colour frame of `width` x 2 pixels, all bytes of value `value`.
std::shared_ptr<Frame> colorFrame(int width, std::uint8_t value, velmora::ColorFormat format = velmora::ColorFormat::RGB) {
    // The value is also stored as the pose's time, so a test can recognise the frame by its
    // metadata as well as by its pixels.
    auto frame = std::make_shared<Frame>();
    frame->depthScale = -1;
    frame->cameraPose.pose.time = value;
    std::unique_ptr<velmora::Bitmap> image = velmora::Bitmap::create(width, 2, format);
    // Bytes per pixel for the fill: a 4 x 2 RGB image takes 24 bytes, a 6 x 2 GRAY one 12.
    const std::size_t channels = format == velmora::ColorFormat::GRAY ? 1 : 3;
    std::memset(image->getDataReadWrite(), value, static_cast<std::size_t>(width) * 2 * channels);
    frame->image = std::move(image);
    return frame;
}

KeyFrame keyFrame(std::int64_t id, std::shared_ptr<Frame> rgb = nullptr) {
    KeyFrame made = velmora_test::makeKeyFrame(id, Eigen::Matrix4d::Identity(), nullptr);
    made.frameSet->rgbFrame = std::move(rgb);
    return made;
}

// An output whose map holds key frames with these ids (frame sets of their
// own, as the mapper makes them).
std::shared_ptr<MapperOutput> output(const std::vector<std::int64_t> &ids, bool finalMap = false) {
    // The key frames come without colour frames. One found in such an output after an update was
    // therefore put there by the driver, which is what the colour cases test.
    auto made = std::make_shared<MapperOutput>();
    made->map = std::make_shared<velmora::mapping::Map>();
    for (std::int64_t id : ids) made->map->keyFrames[id] = std::make_shared<KeyFrame>(keyFrame(id));
    made->finalMap = finalMap;
    return made;
}

// What the cases compare of a written file: whether it opened, and its number of vertex and face
// lines.
struct ObjLines {
    bool exists = false;
    int vertices = 0;
    int faces = 0;
};

// A file that cannot be opened gives exists = false and zero counts instead of failing the test,
// so the case decides what that means.
ObjLines readObj(const fs::path &path) {
    ObjLines lines;
    std::ifstream in(path);
    lines.exists = in.good();
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 tests for a prefix. The space in it keeps lines such as "vn" and
        // "vt" out of the vertex count.
        lines.vertices += line.rfind("v ", 0) == 0;
        lines.faces += line.rfind("f ", 0) == 0;
    }
    return lines;
}

// One driver over the stand-in; the parameters outlive it.
struct Driver {
    // Members are destroyed in reverse order, so the driver, declared after the parameters and the
    // log, ends while both still exist.
    odometry::SlamParameters parameters;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::unique_ptr<reconstruction::Reconstruction> driver;
    fs::path folder = fs::path(velmora_test::scratchFolder());

    // Without this switch create returns null; the first case turns it off again to show that.
    Driver() { parameters.denseReconstruction = true; }

    // The cases set parameters and log switches before this call. The test thread writes the
    // switches without taking the log's mutex, so changing them during a pass would be a data
    // race.
    void start(std::chrono::milliseconds duration = std::chrono::milliseconds(30)) {
        driver = reconstruction::Reconstruction::create(parameters, std::make_unique<StandIn>(log, duration));
        ASSERT_TRUE(driver);
    }
    void withPath(const std::string &name) { parameters.meshOutputPath = (folder / name).string(); }
    // Goes through the pipeline's feeding rule, which may skip or drop an output depending on the
    // driver's state, whereas mesh() calls update directly.
    void submit(std::shared_ptr<MapperOutput> out) {
        reconstruction::submitMapperOutput(*driver, parameters, std::move(out));
    }
    // Meshes the ids and waits for the mesh.
    void mesh(const std::vector<std::int64_t> &ids) {
        driver->update(output(ids));
        driver->waitUntilDone();
    }
};

// One row of the table: the name appears in failure messages, and run gets a Driver that is not
// started yet.
struct DriverCase {
    const char *name;
    std::function<void(Driver &)> run;
};

const DriverCase kDriverCases[] = {
    {"switched off: no driver", [](Driver &d) {
         d.parameters.denseReconstruction = false;
         // Both ways of creating a driver have to respect the switch, also when a meshing is
         // handed in.
         EXPECT_EQ(reconstruction::Reconstruction::create(d.parameters), nullptr);
         EXPECT_EQ(reconstruction::Reconstruction::create(d.parameters, std::make_unique<StandIn>(d.log,
                       std::chrono::milliseconds(0))),
             nullptr);
     }},
    {"no mesh before the first pass has finished", [](Driver &d) {
         // The long pass leaves time for the checks below to run before it ends. isBusy has to be
         // true as soon as update returns, not only once the worker has picked up the map.
         d.start(std::chrono::milliseconds(200));
         EXPECT_EQ(d.driver->getMesh(), nullptr);
         d.driver->update(output({1, 2}));
         EXPECT_TRUE(d.driver->isBusy());
         EXPECT_EQ(d.driver->getMesh(), nullptr);
         d.driver->waitUntilDone();
         EXPECT_FALSE(d.driver->isBusy());
         ASSERT_NE(d.driver->getMesh(), nullptr);
         EXPECT_EQ(d.driver->getMesh()->vertices.size(), 2u);
     }},
    {"an empty map leaves the driver idle", [](Driver &d) {
         d.start();
         d.driver->update(output({}));
         EXPECT_FALSE(d.driver->isBusy());
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
         EXPECT_TRUE(d.log->passesSeen().empty());
         EXPECT_EQ(d.driver->getMesh(), nullptr);
     }},
    {"the first colour copy of an id stays; frames without picture or colour frame store nothing", [](Driver &d) {
         d.parameters.meshTextures = true;
         d.start();
         // Bytes and time are both 10 here, while the second frame of id 1 has 20; the checks
         // below accept only 10.
         std::shared_ptr<Frame> first = colorFrame(4, 10);
         d.driver->addKeyFrame(keyFrame(1, first));
         d.driver->addKeyFrame(keyFrame(1, colorFrame(4, 20)));
         // The caller's buffer is reused once the call returned.
         std::memset(std::const_pointer_cast<velmora::Bitmap>(first->image)->getDataReadWrite(), 99, 4 * 2 * 3);
         // This frame exists but has no image, unlike key frames 3 and 4, which have no colour
         // frame at all.
         auto withoutPicture = std::make_shared<Frame>();
         d.driver->addKeyFrame(keyFrame(2, withoutPicture));
         const std::string log = velmora_test::captureOutput([&] {
             d.driver->addKeyFrame(keyFrame(3));
             d.driver->addKeyFrame(keyFrame(4));
         }).err;
         // Two key frames lack a colour frame, yet the message may appear only once.
         EXPECT_EQ(velmora_test::countOccurrences(log, "has no colour frame"), 1u) << log;
         const std::shared_ptr<MapperOutput> out = output({1, 2, 3, 4});
         d.driver->update(out);
         d.driver->waitUntilDone();
         const std::shared_ptr<Frame> &stored = out->map->keyFrames[1]->frameSet->rgbFrame;
         ASSERT_NE(stored, nullptr);
         // A different Frame object with the old bytes shows a deep copy: sharing the picture
         // would give 99, the value written over it above.
         EXPECT_NE(stored, first);
         EXPECT_EQ(stored->cameraPose.pose.time, 10);
         EXPECT_EQ(stored->image->getWidth(), 4);
         EXPECT_EQ(stored->image->getColorFormat(), velmora::ColorFormat::RGB);
         for (int i = 0; i < 4 * 2 * 3; ++i) ASSERT_EQ(stored->image->getDataReadOnly()[i], 10) << i;
         for (std::int64_t id : {2, 3, 4}) EXPECT_EQ(out->map->keyFrames[id]->frameSet->rgbFrame, nullptr) << id;
         // The pass saw the copy in the key frame's frame set.
         ASSERT_EQ(d.log->colorFrames.size(), 1u);
         EXPECT_EQ(d.log->colorFrames[0][0], stored);
     }},
    {"colour copies are exact whatever the size and format, also while the worker prepares buffers", [](Driver &d) {
         d.parameters.meshTextures = true;
         d.start(std::chrono::milliseconds(100));
         struct Picture {
             int width;
             velmora::ColorFormat format;
         };
         // Sizes repeat and change in turn (24, 24, 24, 36, 12, 12, 24, 24 bytes), so a buffer
         // prepared for one picture may not fit the next. Picture k is filled with 10 + k, which
         // exposes bytes left from another.
         const std::vector<Picture> pictures = {{4, velmora::ColorFormat::RGB}, {4, velmora::ColorFormat::RGB},
             {4, velmora::ColorFormat::RGB}, {6, velmora::ColorFormat::RGB}, {6, velmora::ColorFormat::GRAY},
             {6, velmora::ColorFormat::GRAY}, {4, velmora::ColorFormat::RGB}, {4, velmora::ColorFormat::RGB}};
         std::vector<std::int64_t> ids;
         for (std::size_t k = 0; k < pictures.size(); ++k) {
             const auto id = static_cast<std::int64_t>(k + 1);
             ids.push_back(id);
             // Copies while the worker is idle and while a pass runs (of a map
             // that is older than all of them).
             if (k == 3) d.driver->update(output({0}));
             // From k = 3 on these calls overlap the 100 ms pass, and none of them may wait for a
             // map that contains its id.
             d.driver->addKeyFrame(keyFrame(id, colorFrame(pictures[k].width, static_cast<std::uint8_t>(10 + k),
                                                    pictures[k].format)));
             // Gives the worker time between copies to prepare a buffer, so that both prepared and
             // unprepared copies can occur.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         d.driver->waitUntilDone();
         // Holds all eight ids, so each stored copy is attached to its key frame and can be
         // compared.
         const std::shared_ptr<MapperOutput> out = output(ids);
         d.driver->update(out);
         d.driver->waitUntilDone();
         for (std::size_t k = 0; k < pictures.size(); ++k) {
             SCOPED_TRACE(k);
             const std::shared_ptr<Frame> &stored = out->map->keyFrames[ids[k]]->frameSet->rgbFrame;
             ASSERT_NE(stored, nullptr);
             ASSERT_EQ(stored->image->getWidth(), pictures[k].width);
             ASSERT_EQ(stored->image->getHeight(), 2);
             ASSERT_EQ(stored->image->getColorFormat(), pictures[k].format);
             const int bytes = pictures[k].width * 2 * (pictures[k].format == velmora::ColorFormat::GRAY ? 1 : 3);
             for (int i = 0; i < bytes; ++i) ASSERT_EQ(stored->image->getDataReadOnly()[i], static_cast<int>(10 + k)) << i;
         }
     }},
    {"meshes that nobody holds any more keep no texture page", [](Driver &d) {
         d.log->withPages = true;
         d.start(std::chrono::milliseconds(1));
         std::shared_ptr<const Mesh> kept;
         for (int pass = 0; pass < 6; ++pass) {
             // Three ids per pass, so each mesh has a face; only the last id changes, from 3 to 8.
             d.mesh({1, 2, 3 + pass});
             // Keeps the mesh of the second pass alive while four newer ones replace it as the
             // published mesh.
             if (pass == 1) kept = d.driver->getMesh();
         }
         ASSERT_EQ(d.log->pages.size(), 6u);
         // Held by the log alone, or also by the caller's mesh and the
         // published one.
         const std::vector<int> holders = {1, 2, 1, 1, 1, 2};
         // Page 1 has the log and `kept`, page 5 the log and the published mesh, hence 2 for each.
         // A count of 2 elsewhere would mean that the driver still holds an old mesh.
         for (std::size_t k = 0; k < holders.size(); ++k) {
             // Adding 0 atomically returns the reference count without changing it.
             EXPECT_EQ(CV_XADD(&d.log->pages[k].u->refcount, 0), holders[k]) << "page of pass " << k;
         }
         ASSERT_EQ(kept->textures.size(), 2u);
         EXPECT_EQ(kept->textures[1].data, d.log->pages[1].data);
         // `kept` was the last holder besides the log, so releasing it brings page 1 down to 1.
         kept.reset();
         EXPECT_EQ(CV_XADD(&d.log->pages[1].u->refcount, 0), 1);
     }},
    {"colour frames of ids above the map's largest survive an update", [](Driver &d) {
         d.parameters.meshTextures = true;
         d.start();
         for (std::int64_t id : {1, 2, 5}) d.driver->addKeyFrame(keyFrame(id, colorFrame(2, static_cast<std::uint8_t>(id))));
         // 1 left the map: its frame goes; 5 is newer than the map.
         d.mesh({2, 3});
         // The first map's largest id was 3, so only the frame of 5 outlives that update. Id 2 is
         // not above 3, and its copy must not turn up again in this output.
         const std::shared_ptr<MapperOutput> later = output({1, 2, 5});
         d.driver->update(later);
         d.driver->waitUntilDone();
         EXPECT_EQ(later->map->keyFrames[1]->frameSet->rgbFrame, nullptr);
         EXPECT_EQ(later->map->keyFrames[2]->frameSet->rgbFrame, nullptr);
         ASSERT_NE(later->map->keyFrames[5]->frameSet->rgbFrame, nullptr);
         EXPECT_EQ(later->map->keyFrames[5]->frameSet->rgbFrame->image->getDataReadOnly()[0], 5);
     }},
    {"the pipeline's feeding: a non-final output while busy is skipped, the newest colour frame copied", [](Driver &d) {
         d.parameters.meshTextures = true;
         d.start(std::chrono::milliseconds(150));
         // The colour frame sits on the newest key frame, id 2, which is the one the feeding
         // copies from an output.
         const std::shared_ptr<MapperOutput> first = output({1, 2});
         first->map->keyFrames[2]->frameSet->rgbFrame = colorFrame(2, 7);
         d.submit(first);
         EXPECT_TRUE(d.driver->isBusy());
         const std::shared_ptr<MapperOutput> skipped = output({1, 2, 3});
         skipped->map->keyFrames[3]->frameSet->rgbFrame = colorFrame(2, 8);
         // Arrives during the 150 ms pass: it gets no pass of its own, but its newest colour frame
         // has to be kept for a later map.
         d.submit(skipped);
         d.driver->waitUntilDone();
         const std::shared_ptr<MapperOutput> next = output({1, 2, 3, 4});
         next->map->keyFrames[4]->frameSet->rgbFrame = colorFrame(2, 9);
         d.submit(next);
         d.driver->waitUntilDone();
         // No pass {1, 2, 3} appears, so the skipped output was not queued either.
         EXPECT_EQ(d.log->passesSeen(),
             (std::vector<std::vector<std::int64_t>>{{1, 2}, {1, 2, 3, 4}}));
         // Key frame 3's colour frame was copied from the skipped output.
         ASSERT_EQ(d.log->colorFrames.size(), 2u);
         // Second pass, third key frame, which is id 3. The output `next` carries no colour frame
         // for it, so the value 8 can only come from the skipped one.
         ASSERT_NE(d.log->colorFrames[1][2], nullptr);
         EXPECT_EQ(d.log->colorFrames[1][2]->image->getDataReadOnly()[0], 8);
         EXPECT_EQ(d.driver->getMesh()->vertices.size(), 4u);
     }},
    {"a final output while busy is dropped without a path", [](Driver &d) {
         d.start(std::chrono::milliseconds(150));
         d.submit(output({1}));
         // The same submission as in the next case but without meshOutputPath: nothing would be
         // written, so the final map is not waited for.
         d.submit(output({1, 2}, true));
         d.driver->waitUntilDone();
         EXPECT_EQ(d.log->passesSeen(), (std::vector<std::vector<std::int64_t>>{{1}}));
     }},
    {"a final output while busy waits with a path, and the final map is meshed and written", [](Driver &d) {
         d.withPath("final/mesh.obj");
         d.start(std::chrono::milliseconds(150));
         d.submit(output({1}));
         // The first pass is still running here. With a path set, submitMapperOutput has to wait
         // for it and then hand over the final map instead of skipping it.
         d.submit(output({1, 2, 3}, true));
         // The final map was handed over, not yet meshed: destruction lets
         // the worker finish it before writing.
         EXPECT_TRUE(d.driver->isBusy());
         d.driver.reset();
         EXPECT_EQ(d.log->passesSeen(), (std::vector<std::vector<std::int64_t>>{{1}, {1, 2, 3}}));
         // Three vertices and one face identify the final map; a mesh of the first one, {1}, would
         // give one vertex and no face.
         const ObjLines written = readObj(d.folder / "final/mesh.obj");
         EXPECT_TRUE(written.exists);
         EXPECT_EQ(written.vertices, 3);
         EXPECT_EQ(written.faces, 1);
     }},
    {"without a path work not taken is dropped at destruction", [](Driver &d) {
         d.start(std::chrono::milliseconds(100));
         d.mesh({1});
         d.driver->update(output({1, 2}));
         // Resetting straight after update leaves it to timing whether the worker has taken the
         // map.
         d.driver.reset();
         // The pass of {1, 2} either ran whole or never started.
         const auto passes = d.log->passesSeen();
         // Pass {1} is certain because mesh() waited for it, so passes[0] exists; a second entry
         // is allowed but not required.
         EXPECT_LE(passes.size(), 2u);
         EXPECT_EQ(passes[0], std::vector<std::int64_t>{1});
     }},
    {"no file when nothing was published", [](Driver &d) {
         d.withPath("none/mesh.obj");
         d.start();
         d.driver.reset();
         // Not even the folder of the path may be created.
         EXPECT_FALSE(fs::exists(d.folder / "none"));
     }},
    {"an empty published mesh is written without vertex or face lines", [](Driver &d) {
         d.withPath("empty.obj");
         d.log->emptyMeshes = true;
         d.start();
         d.mesh({1, 2, 3});
         // An empty mesh counts as published, unlike a null one, and that is why a file is
         // expected here.
         ASSERT_NE(d.driver->getMesh(), nullptr);
         d.driver.reset();
         const ObjLines written = readObj(d.folder / "empty.obj");
         EXPECT_TRUE(written.exists);
         EXPECT_EQ(written.vertices, 0);
         EXPECT_EQ(written.faces, 0);
     }},
    {"a throwing pass is dropped: the last mesh stays, the driver idles and still writes", [](Driver &d) {
         d.withPath("after_failure.obj");
         // Index 1 is the second pass, so a good mesh has been published before the failure.
         d.log->throwingPass = 1;
         d.start();
         d.mesh({1, 2, 3});
         const std::shared_ptr<const Mesh> before = d.driver->getMesh();
         // mesh() waits inside the capture, so the message logged during the pass is caught.
         const std::string log = velmora_test::captureOutput([&] { d.mesh({1, 2, 3, 4}); }).err;
         EXPECT_NE(log.find("the stand-in's pass failed"), std::string::npos) << log;
         EXPECT_FALSE(d.driver->isBusy());
         // Compares pointers: the very mesh from before the failure has to stay published, not an
         // equal one.
         EXPECT_EQ(d.driver->getMesh(), before);
         d.driver.reset();
         // Three vertices are those of pass 0; the failed pass had four key frames.
         EXPECT_EQ(readObj(d.folder / "after_failure.obj").vertices, 3);
     }},
    {"a failed allocation in a pass is dropped alike, and the next pass publishes", [](Driver &d) {
         d.log->throwingPass = 0;
         // The first pass fails this time, so there is no earlier mesh and getMesh has to stay
         // null.
         d.log->throwBadAlloc = true;
         d.start();
         const std::string log = velmora_test::captureOutput([&] { d.mesh({1}); }).err;
         // Looks for the driver's own words, since the text of std::bad_alloc depends on the
         // standard library.
         EXPECT_NE(log.find("a mesh pass failed"), std::string::npos) << log;
         EXPECT_EQ(d.driver->getMesh(), nullptr);
         // This pass has index 1 and does not throw, which shows that the worker survived the
         // exception.
         d.mesh({1, 2});
         ASSERT_NE(d.driver->getMesh(), nullptr);
         EXPECT_EQ(d.driver->getMesh()->vertices.size(), 2u);
     }},
    {"a final mesh that cannot be written is logged with the writer's text", [](Driver &d) {
         // A regular file where the folder should be.
         std::ofstream(d.folder / "blocked") << "a file";
         // The path needs `blocked` to be a folder, so the writer cannot create or open the file.
         d.withPath("blocked/mesh.obj");
         d.start();
         d.mesh({1, 2, 3});
         // The file is written during destruction, so the capture has to enclose the reset. The
         // failure must end in a log line, not in an exception leaving the destructor.
         const std::string log = velmora_test::captureOutput([&] { d.driver.reset(); }).err;
         EXPECT_EQ(velmora_test::countOccurrences(log, "Velmora WARN: "), 1u) << log;
         EXPECT_NE(log.find((d.folder / "blocked").string()), std::string::npos) << log;
     }},
};

// Each case gets a fresh Driver and log, so pass indices start at 0 again. A failed ASSERT inside
// a case returns from that case's lambda only, and the remaining cases still run.
TEST(AsyncReconstruction, DriverCases) {
    for (const DriverCase &c : kDriverCases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        c.run(driver);
    }
}

// Holds one published mesh and a copy by value, runs five more passes and compares the two. A
// driver that reused the published object for a later pass would change `kept` but not `copy`.
TEST(AsyncReconstruction, PublishedMeshesNeverChange) {
    Driver d;
    d.start(std::chrono::milliseconds(1));
    d.mesh({1, 2, 3});
    const std::shared_ptr<const Mesh> kept = d.driver->getMesh();
    ASSERT_NE(kept, nullptr);
    const Mesh copy = *kept;
    std::vector<std::shared_ptr<const Mesh>> later;
    for (int pass = 0; pass < 5; ++pass) {
        d.mesh({1, 2, 3, 4 + pass});
        // Keeping all the meshes alive makes the pointer comparisons below meaningful: a freed
        // mesh's address could be given to a new one.
        later.push_back(d.driver->getMesh());
    }
    ASSERT_EQ(kept->vertices.size(), copy.vertices.size());
    for (std::size_t i = 0; i < copy.vertices.size(); ++i) {
        EXPECT_EQ(kept->vertices[i].x, copy.vertices[i].x);
        EXPECT_EQ(kept->vertices[i].y, copy.vertices[i].y);
        EXPECT_EQ(kept->vertices[i].z, copy.vertices[i].z);
    }
    EXPECT_EQ(kept->faces, copy.faces);
    // Every pass published a mesh of its own, made by that pass.
    for (std::size_t k = 0; k < later.size(); ++k) {
        EXPECT_NE(later[k], kept);
        if (k > 0) {
            EXPECT_NE(later[k], later[k - 1]);
        }
        // y holds the pass index. `kept` came from pass 0, so later[0] has 1 and later[4] has 5.
        EXPECT_EQ(later[k]->vertices[0].y, static_cast<float>(k + 1));
    }
}

} // namespace

} // namespace test_async_reconstruction
