// A stream buffer that takes a progress bar off the terminal before every
// line the job prints, so the two never mix on one line.
#pragma once

#include <streambuf>

#include "output/progress_display.hpp"

namespace tessel_script {

class ClearingBuffer : public std::streambuf {
 public:
  ClearingBuffer(std::streambuf* target, ProgressDisplay* progress) : target_(target), progress_(progress) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    clear_progress();
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    clear_progress();
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  void clear_progress() {
    if (progress_ != nullptr) progress_->clear();
  }
  std::streambuf* target_;
  ProgressDisplay* progress_;
};

}  // namespace tessel_script
