#include "replay/skip_ledger.hpp"

#include "core/util/string_utils.hpp"

#include <algorithm>

void SkipLedger::addLine(std::size_t lineNumber, const std::string &reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    Group &group = groups_[{-1, reason}];
    if (lineNumber > 0) group.numbers.push_back(static_cast<std::int64_t>(lineNumber));
    ++group.count;
    ++lines_;
}

void SkipLedger::addFrameRecord(int frameNumber, const std::vector<FrameReason> &reasons) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool damage = false;
    for (const FrameReason &reason : reasons) {
        Group &group = groups_[{reason.camera, reason.reason}];
        group.numbers.push_back(frameNumber);
        ++group.count;
        group.declared = reason.declared;
        damage = damage || !reason.declared;
    }
    ++(damage ? frames_ : framesDeclared_);
}

void SkipLedger::setCutShort() {
    std::lock_guard<std::mutex> lock(mutex_);
    cutShort_ = true;
}

void SkipLedger::setPlayedToEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    playedToEnd_ = true;
}

velmora::ReplayReport SkipLedger::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    velmora::ReplayReport report;
    report.playedToEnd = playedToEnd_;
    report.cutShort = cutShort_;
    report.linesSkipped = lines_;
    report.framesSkipped = frames_;
    report.framesWithoutPictures = framesDeclared_;
    for (const auto &[key, group] : groups_) {
        velmora::ReplayReport::Skipped skipped;
        skipped.camera = std::get<0>(key);
        skipped.reason = std::get<1>(key);
        skipped.count = group.count;
        std::vector<std::int64_t> numbers = group.numbers;
        std::sort(numbers.begin(), numbers.end());
        // A repeated input meets its frame numbers again.
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        skipped.which = util::numberRangesText(numbers);
        skipped.declared = group.declared;
        report.skipped.push_back(std::move(skipped));
    }
    return report;
}
