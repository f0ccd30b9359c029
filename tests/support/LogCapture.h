#pragma once

#include <wyvelle/wyvelle.h>

#include <mutex>
#include <string>
#include <vector>

// Collects the texts the library writes to the debug channel while it lives: Texts() as they
// came, Messages() without the timestamp lines.
class LogCapture {
public:
    LogCapture() { SetFecDebugHandler(&LogCapture::Handler, this); }
    ~LogCapture() { SetFecDebugHandler(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return texts_;
    }
    // The messages without the timestamp lines, in order.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const std::string& s : texts_) {
            if (!IsStampLine(s)) {
                out.push_back(s);
            }
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        texts_.clear();
    }
    static bool IsStampLine(const std::string& s) {
        return s.size() == 26 && s.compare(24, 2, "\r\n") == 0 && s[3] == ' ' && s[7] == ' ' &&
               s[13] == ':' && s[16] == ':' && s[19] == ' ';
    }

private:
    static void Handler(const char* text, void* context) {
        LogCapture* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->texts_.emplace_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> texts_;
};
