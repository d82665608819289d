#include "tracker/track/feature_detector.hpp"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace tracker {

FeatureDetector::~FeatureDetector() = default;

namespace {

// dst[i] |= src[i] for n bytes, eight at a time: the optimiser leaves a
// byte loop as it is.
void orBytes(unsigned char *dst, const unsigned char *src, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, sizeof a);
        std::memcpy(&b, src + i, sizeof b);
        a |= b;
        std::memcpy(dst + i, &a, sizeof a);
    }
    for (; i < n; ++i) dst[i] |= src[i];
}

class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : FeatureDetector(parameters),
          cameraIndex(cameraIndex),
          visualizeDetectionMask(parameters.visualizeDetectionMask)
    {
        if (mask) {
            VELMORA_ASSERT(mask->type() == CV_8UC1 && mask->cols == width && mask->rows == height);
            baseMask = mask->clone();
            hasCameraMask = true;
        } else {
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        baseMask.copyTo(workingMask);
    }

    void detect(const util::Bitmap &bitmap, std::vector<Feature::Point> &output,
        const std::vector<Feature::Point> &existing, int minDistance,
        odometry::FrameVisualization *visualization) final;

    void detect(const CpuImage &image, std::vector<Feature::Point> &output,
        const std::vector<Feature::Point> &existing, int minDistance,
        odometry::FrameVisualization *visualization) final;

    bool supportsMaskRendering() const final { return false; }
    void renderMask(cv::Mat &) final { util::fatal("not supported"); }

    void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &output,
        const std::vector<Feature::Point> &existing, int minDistance,
        odometry::FrameVisualization *visualization)
    {
        VELMORA_ASSERT(image.cols == baseMask.cols && image.rows == baseMask.rows);
        D = minDistance;
        // The working mask is put back only after a call blanked squares.
        if (workingMaskBlanked) baseMask.copyTo(workingMask);
        workingMaskBlanked = false;
        const int rows = workingMask.rows;
        const int cols = workingMask.cols;
        for (const Feature::Point &p : existing) {
            // Written so that NaN positions are skipped as well.
            if (!(p.x > 0 && p.x < cols && p.y > 0 && p.y < rows)) continue;
            const int xi = static_cast<int>(p.x);
            const int yi = static_cast<int>(p.y);
            // The end bounds stop one short of the last row and column; that
            // quirk is kept so detections match the established behaviour.
            const int y0 = std::max(yi - D, 0), y1 = std::min(yi + D, rows - 1);
            const int x0 = std::max(xi - D, 0), x1 = std::min(xi + D, cols - 1);
            if (y1 <= y0 || x1 <= x0) continue;
            // Row by row: OpenCV's setTo on a small region costs more in
            // iterator set-up than in writing.
            for (int y = y0; y < y1; ++y) std::memset(workingMask.ptr<unsigned char>(y) + x0, 0, x1 - x0);
            workingMaskBlanked = true;
        }
        detectCore(image, output, visualization);
    }

protected:
    // The mask copied is this call's working mask, exclusion squares
    // included. The workers size the mask list to their tracking frames; a
    // detector used on its own grows it to reach its camera index.
    void startDetection(std::vector<Feature::Point> &output, odometry::FrameVisualization *visualization) {
        keyPoints.clear();
        output.clear();
        if (visualization && visualizeDetectionMask) {
            std::vector<cv::Mat> &masks = visualization->detectionMasks;
            if (masks.size() <= cameraIndex) masks.resize(cameraIndex + 1);
            // A fresh buffer: an earlier record may still share the previous one.
            masks[cameraIndex] = workingMask.clone();
        }
    }

    void detectCore(const cv::Mat &image, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *visualization) override
    {
        startDetection(output, visualization);
        detector->detect(image, keyPoints, workingMask);
        output.reserve(keyPoints.size());
        for (const cv::KeyPoint &k : keyPoints) output.push_back({k.pt.x, k.pt.y});
    }

    // True when this call's working mask allows every pixel.
    bool openEverywhere() const { return !hasCameraMask && !workingMaskBlanked; }

    int D = 0;
    cv::Mat baseMask;
    cv::Mat workingMask;
    bool hasCameraMask = false;
    bool workingMaskBlanked = false;
    cv::Ptr<cv::Feature2D> detector;
    // Where this detector's mask goes in a visualisation.
    const std::size_t cameraIndex;
    // Read once, at creation.
    const bool visualizeDetectionMask;
    std::vector<cv::KeyPoint> keyPoints;
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex)
    {
        cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04);
        gftt->setMaxFeatures(parameters.maxTracks);
        gftt->setQualityLevel(parameters.gfttQualityLevel);
        // The configured spacing is for a 720-pixel short side.
        gftt->setMinDistance(std::min(width, height) / 720.0 * parameters.gfttMinDistance);
        gftt->setBlockSize(parameters.gfttBlockSize);
        gftt->setHarrisDetector(false);
        gftt->setK(parameters.gfttHarrisK);
        detector = gftt;
    }
};

// FAST with greedy spacing: corners strongest first, each kept when no kept
// corner lies closer than D, until maxTracks are kept.
//
// OpenCV's FAST at a higher threshold T' finds exactly the corners it finds
// at T whose response is at least T', in the same order: a corner's
// response does not depend on the threshold, and a neighbour that
// suppresses it has at least its response. So when the spacing fills
// maxTracks from the corners of response T' and up, the corners below T'
// are never looked at and need not be found. Each call first tries T' a
// little below the response at which the previous call filled up, and
// falls back to the configured threshold when that is not enough; the
// result is the same either way, only cheaper.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex),
          threshold(parameters.fastThreshold)
    {
        fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->setThreshold(parameters.fastThreshold);
        fast->setNonmaxSuppression(true);
        detector = fast;
    }

protected:
    void detectCore(const cv::Mat &image, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *visualization) final
    {
        startDetection(output, visualization);
        if (!openEverywhere()) findOpenParts();
        const size_t maxCount = parameters.maxTracks > 0 ? static_cast<size_t>(parameters.maxTracks) : 0;
        // OpenCV treats thresholds outside [0, 255] in its own way: those
        // are always used as given.
        const bool canRaise = threshold >= 0 && threshold < 255 && maxCount > 0;
        if (canRaise && fillResponse > threshold) {
            const int raised = std::max(threshold, fillResponse - fillResponse / 4);
            if (raised > threshold) {
                findCorners(image, raised);
                sortByResponse(output);
                if (spaceOut(image, output, maxCount)) return;
                output.clear();
            }
        }
        findCorners(image, threshold);
        sortByResponse(output);
        if (!spaceOut(image, output, maxCount)) fillResponse = -1;
    }

private:
    // FAST judges a pixel by the circle of radius 3 around it and keeps it
    // when its score beats those of its 8 neighbours, whose circles reach one
    // pixel further. A corner at least this far inside a rectangle of the
    // image is therefore found with the same score and suppression on the
    // rectangle alone as on the whole image; where the rectangle meets the
    // image's edge, the edge is the same for both.
    static constexpr int kFastReach = 4;
    // Height of the bands in which the mask's open columns are gathered:
    // lower bands follow the open pixels more closely, but each part pays
    // its padding and a call of FAST.
    static constexpr int kBandRows = 16;

    // A rectangle of the image holding open mask pixels (`core`) and the
    // rectangle FAST runs on to judge every corner in it (`searched`).
    struct OpenPart {
        cv::Rect core;
        cv::Rect searched;
    };

    // Splits the working mask into parts covering all its open pixels: per
    // band of rows, the runs of columns that hold an open pixel (runs whose
    // padded rectangles would overlap joined into one), a run continuing one
    // of the band above with the same columns extending it. Parts are
    // disjoint, so every corner is found by exactly one.
    void findOpenParts() {
        const int rows = workingMask.rows;
        const int cols = workingMask.cols;
        openParts.clear();
        openColumns.resize(static_cast<std::size_t>(cols));
        std::size_t aboveBegin = 0, aboveEnd = 0;
        for (int y0 = 0; y0 < rows; y0 += kBandRows) {
            const int y1 = std::min(y0 + kBandRows, rows);
            std::fill(openColumns.begin(), openColumns.end(), static_cast<unsigned char>(0));
            for (int y = y0; y < y1; ++y) {
                const unsigned char *m = workingMask.ptr<unsigned char>(y);
                orBytes(openColumns.data(), m, cols);
            }
            const std::size_t bandBegin = openParts.size();
            std::size_t above = aboveBegin;
            int x = 0;
            for (;;) {
                while (x < cols && !openColumns[x]) ++x;
                if (x >= cols) break;
                const int start = x;
                int end;
                for (;;) {
                    while (x < cols && openColumns[x]) ++x;
                    end = x;
                    while (x < cols && !openColumns[x]) ++x;
                    if (x >= cols || x - end > 2 * kFastReach) break;
                }
                // Parts of the band above are in column order too.
                while (above < aboveEnd && openParts[above].core.x < start) ++above;
                if (above < aboveEnd && openParts[above].core.x == start &&
                    openParts[above].core.br().x == end) {
                    // Moved to the end to keep this band's parts together;
                    // the emptied entry is dropped below.
                    OpenPart extended = openParts[above];
                    extended.core.height += y1 - y0;
                    openParts[above].core.width = 0;
                    openParts.push_back(extended);
                    ++above;
                } else {
                    openParts.push_back({cv::Rect(start, y0, end - start, y1 - y0), cv::Rect()});
                }
            }
            aboveBegin = bandBegin;
            aboveEnd = openParts.size();
        }
        openParts.erase(std::remove_if(openParts.begin(), openParts.end(),
                            [](const OpenPart &part) { return part.core.width == 0; }),
            openParts.end());
        const cv::Rect whole(0, 0, cols, rows);
        for (OpenPart &part : openParts) {
            part.searched = cv::Rect(part.core.x - kFastReach, part.core.y - kFastReach,
                                part.core.width + 2 * kFastReach, part.core.height + 2 * kFastReach) &
                            whole;
        }
        // Parts sharing a row are disjoint in columns, so taking the parts
        // by first column and then ordering corners by row alone (stably)
        // gives the whole image's row-major order.
        std::sort(openParts.begin(), openParts.end(),
            [](const OpenPart &a, const OpenPart &b) { return a.core.x < b.core.x; });
    }

    // The corners OpenCV's FAST finds at the threshold where the working
    // mask allows them, in the order its pass over the whole image gives
    // (row by row, left to right). A mask that allows everything is left out
    // rather than checked; otherwise FAST runs only around the open parts.
    void findCorners(const cv::Mat &image, int cornerThreshold) {
        fast->setThreshold(cornerThreshold);
        if (openEverywhere()) {
            detector->detect(image, keyPoints);
            return;
        }
        partCorners.clear();
        for (const OpenPart &part : openParts) {
            detector->detect(image(part.searched), searchedCorners);
            for (cv::KeyPoint &k : searchedCorners) {
                const int x = static_cast<int>(k.pt.x) + part.searched.x;
                const int y = static_cast<int>(k.pt.y) + part.searched.y;
                if (!part.core.contains(cv::Point(x, y)) || !workingMask.at<unsigned char>(y, x)) continue;
                k.pt.x = static_cast<float>(x);
                k.pt.y = static_cast<float>(y);
                partCorners.push_back(k);
            }
        }
        rowStart.assign(static_cast<std::size_t>(image.rows) + 1, 0);
        for (const cv::KeyPoint &k : partCorners) ++rowStart[static_cast<std::size_t>(k.pt.y) + 1];
        for (std::size_t r = 1; r < rowStart.size(); ++r) rowStart[r] += rowStart[r - 1];
        keyPoints.resize(partCorners.size());
        for (const cv::KeyPoint &k : partCorners) keyPoints[rowStart[static_cast<std::size_t>(k.pt.y)]++] = k;
    }

    // The corners' positions into `output` and their responses into
    // `sortedResponses`, strongest first, ties in detection order. FAST
    // responses are whole numbers up to 255, which a counting sort orders in
    // one pass; anything else takes a stable sort.
    void sortByResponse(std::vector<Feature::Point> &output) {
        const bool small = std::all_of(keyPoints.begin(), keyPoints.end(), [](const cv::KeyPoint &k) {
            return k.response >= 0.0f && k.response <= 255.0f &&
                   k.response == static_cast<float>(static_cast<int>(k.response));
        });
        output.resize(keyPoints.size());
        sortedResponses.resize(keyPoints.size());
        if (!small) {
            std::stable_sort(keyPoints.begin(), keyPoints.end(),
                [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
            for (std::size_t i = 0; i < keyPoints.size(); ++i) {
                output[i] = {keyPoints[i].pt.x, keyPoints[i].pt.y};
                sortedResponses[i] = keyPoints[i].response;
            }
            return;
        }
        std::array<std::size_t, 257> start = {};
        for (const cv::KeyPoint &k : keyPoints) ++start[255 - static_cast<int>(k.response) + 1];
        for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
        for (const cv::KeyPoint &k : keyPoints) {
            const std::size_t at = start[255 - static_cast<int>(k.response)]++;
            output[at] = {k.pt.x, k.pt.y};
            sortedResponses[at] = k.response;
        }
    }

    // Greedy spacing of the sorted corners in place, strongest first, up to
    // maxCount kept. True when maxCount were kept; the response of the
    // corner that filled the list is then remembered for the next call.
    bool spaceOut(const cv::Mat &image, std::vector<Feature::Point> &output, size_t maxCount) {
        size_t accepted = 0;
        if (D <= 0) {
            accepted = std::min(output.size(), maxCount);
            output.resize(accepted);
            if (accepted == 0 || accepted < maxCount) return false;
            fillResponse = static_cast<int>(sortedResponses[accepted - 1]);
            return true;
        }
        const float minSquared = static_cast<float>(D) * static_cast<float>(D);
        // Corners lie inside the image; the grid covers it.
        const int gridCols = image.cols / D + 1;
        const int gridRows = image.rows / D + 1;
        cellHeads.assign(static_cast<std::size_t>(gridCols) * static_cast<std::size_t>(gridRows), -1);
        nextInCell.resize(std::min(output.size(), maxCount));
        size_t filledAt = 0;
        for (size_t i = 0; i < output.size() && accepted < maxCount; ++i) {
            const Feature::Point p = output[i];
            const int cx = std::min(std::max(static_cast<int>(p.x) / D, 0), gridCols - 1);
            const int cy = std::min(std::max(static_cast<int>(p.y) / D, 0), gridRows - 1);
            bool keep = true;
            for (int y = std::max(cy - 1, 0); keep && y <= std::min(cy + 1, gridRows - 1); ++y) {
                for (int x = std::max(cx - 1, 0); keep && x <= std::min(cx + 1, gridCols - 1); ++x) {
                    for (int j = cellHeads[static_cast<std::size_t>(y) * gridCols + x]; j >= 0; j = nextInCell[j]) {
                        const float dx = p.x - output[j].x;
                        const float dy = p.y - output[j].y;
                        if (dx * dx + dy * dy < minSquared) {
                            keep = false;
                            break;
                        }
                    }
                }
            }
            if (!keep) continue;
            const std::size_t cell = static_cast<std::size_t>(cy) * gridCols + cx;
            nextInCell[accepted] = cellHeads[cell];
            cellHeads[cell] = static_cast<int>(accepted);
            output[accepted++] = p;
            filledAt = i;
        }
        output.resize(accepted);
        if (accepted < maxCount) return false;
        fillResponse = static_cast<int>(sortedResponses[filledAt]);
        return true;
    }

    // Read once, at creation, like the detector's other settings.
    const int threshold;
    cv::Ptr<cv::FastFeatureDetector> fast;
    // Response of the corner that filled the previous call's list; -1 when
    // it did not fill.
    int fillResponse = -1;
    std::vector<float> sortedResponses;
    // Accepted points by grid cell of side D, as linked lists: a point
    // closer than D to another lies in the same or a neighbouring cell.
    std::vector<int> cellHeads;
    std::vector<int> nextInCell;
    // This call's open parts of the working mask and the buffers of the
    // search in them.
    std::vector<OpenPart> openParts;
    std::vector<unsigned char> openColumns;
    std::vector<cv::KeyPoint> searchedCorners;
    std::vector<cv::KeyPoint> partCorners;
    std::vector<std::size_t> rowStart;
};

void MaskedFeatureDetector::detect(const util::Bitmap &bitmap, std::vector<Feature::Point> &output,
    const std::vector<Feature::Point> &existing, int minDistance, odometry::FrameVisualization *visualization)
{
    detectMasked(bitmap.getMat(), output, existing, minDistance, visualization);
}

void MaskedFeatureDetector::detect(const CpuImage &image, std::vector<Feature::Point> &output,
    const std::vector<Feature::Point> &existing, int minDistance, odometry::FrameVisualization *visualization)
{
    detectMasked(image.getImageMatrix(), output, existing, minDistance, visualization);
}


} // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::createCustomFast(int width, int height,
    const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex)
{
    return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::create(int width, int height,
    const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex)
{
    if (parameters.featureDetector == "FAST") return createCustomFast(width, height, parameters, mask, cameraIndex);
    if (parameters.featureDetector == "GFTT") {
        return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
    }
    util::fatal("invalid feature detector %s", parameters.featureDetector.c_str());
}

} // namespace tracker
