#pragma once
// The trace of a run (`pm-host --trace FILE`): every message on the runner's
// control connection, in both directions, and every queue record, each as
// one JSON line written and flushed as it happens:
//   {"t":0.012345,"dir":"host->runner","message":{...}}
//   {"t":0.412345,"dir":"runner->host","queue":"<id>","record":{...}}
// "t" counts seconds from the trace's opening (the run's start). A message
// that is not JSON is given as "text"; a record the host refused carries
// "refused" with the reason.
//
// Threads: Message and Record may be called from any thread (the
// dispatcher's, the queue readers', the main one); lock_ keeps lines whole.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "pm-host/record.h"

namespace pmhost {

class Trace {
 public:
  // "-" writes to stderr. Null (logged) when the file cannot be opened.
  static std::shared_ptr<Trace> Open(const std::string& path);
  Trace(std::FILE* file, bool own);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // A message text as sent (fromHost) or received on the control connection.
  void Message(bool fromHost, const std::string& text);
  // A queue record of the source `sourceId` as read; `refused` is empty when
  // the host took it.
  void Record(const std::string& sourceId, const QueueRecord& record, const std::string& refused);

 private:
  void Write(const char* direction, const std::string& rest);

  std::FILE* const file_;
  const bool own_;
  const std::int64_t start_;  // steady clock, ns
  std::mutex lock_;           // guards the writes to file_
};

}  // namespace pmhost
