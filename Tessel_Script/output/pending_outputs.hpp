// A run's outputs, all or nothing.
#pragma once

#include <deque>
#include <string>

#include <tessel/output_file.hpp>

namespace tessel_script {

// Every file a run writes is opened here: each is written in full to its
// temporary file (tessel::OutputFile), and none is put in place before all of
// them are complete. commit_all() then syncs and closes every one (so a full
// disk or a failing write is known before anything moves) and renames them
// into place one after the other, in the order they were opened. A failure
// before that, or an exception that ends the run, leaves every existing output
// as it was: destroying the list removes the temporaries. Only a kill between
// two renames can leave some outputs new and the rest old.
// A device or pipe is written in place as its output is produced (there is
// nothing to rename over it), so it may receive its bytes before a later
// output fails. A new kind of output joins the run by calling open() and
// writing to the file it returns.
class PendingOutputs {
 public:
  // A file for `path`, named `what` in messages ("the picture"), valid as long
  // as the list. Throws as tessel::OutputFile does.
  tessel::OutputFile& open(const std::string& path, const std::string& what);

  void commit_all();

 private:
  std::deque<tessel::OutputFile> files_;  // a deque: references stay valid as it grows
};

}  // namespace tessel_script
