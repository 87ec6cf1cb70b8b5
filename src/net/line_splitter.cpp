#include "net/line_splitter.h"

namespace orlo::net {

void LineSplitter::emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sink_(line);
}

bool LineSplitter::feed(std::string_view bytes) {
    while (!overflowed_ && !bytes.empty()) {
        const auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            // Without its line feed the line may still fill the whole limit (it could
            // be the last line), but not more.
            if (pending_.size() + bytes.size() > maxLine_) overflowed_ = true;
            else pending_.append(bytes);
            break;
        }
        if (pending_.size() + lf + 1 > maxLine_) {
            overflowed_ = true;
            break;
        }
        if (pending_.empty()) {
            emit(bytes.substr(0, lf));
        } else {
            pending_.append(bytes.substr(0, lf));
            emit(pending_);
            pending_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
    if (overflowed_) pending_.clear();
    return !overflowed_;
}

void LineSplitter::finish() {
    if (overflowed_ || pending_.empty()) return;
    std::string last;
    last.swap(pending_);
    emit(last);
}

}  // namespace orlo::net
