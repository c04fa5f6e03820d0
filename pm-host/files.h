#pragma once
// Output files of pm-host: the check before a run, one file per platform
// (files_posix.cc, files_win.cc); writing in place (files.cc).
#include <string>

namespace pmhost {

// Empty when `path` can be written: it is opened for writing (created when
// missing, and then removed again; never waiting on a FIFO), so that a run
// never ends by finding out that its output cannot be kept. Otherwise
// "cannot write PATH: REASON".
std::string CannotWrite(const std::string& path);

// Where `path` is written before it is put in place: a hidden name in its
// folder, of this process and unique, so that a reader never sees half a
// file and two runs never write into one.
std::string TemporaryNameFor(const std::string& path);
// Gives `temporary` the name `path`, replacing what was there; false (one
// line logged, the temporary file removed) when it cannot.
bool PutInPlace(const std::string& temporary, const std::string& path);

}  // namespace pmhost
