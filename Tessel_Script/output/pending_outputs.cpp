#include "output/pending_outputs.hpp"

namespace tessel_script {

tessel::OutputFile& PendingOutputs::open(const std::string& path, const std::string& what) {
  return files_.emplace_back(path, what);
}

void PendingOutputs::commit_all() {
  for (tessel::OutputFile& file : files_) file.finish();
  for (tessel::OutputFile& file : files_) file.commit();
  files_.clear();
}

}  // namespace tessel_script
