/*
 * Writes a run's trace as JSON lines. Message and Record each format their part and hand it to
 * Write, which adds the direction and the seconds since construction. Write takes lock_ and
 * flushes after each line.
 */
#include "pm-host/trace.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "pm/runtime/json.h"
#include "pm/runtime/log.h"

namespace pmhost {

using nlohmann::json;

namespace {
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::shared_ptr<Trace> Trace::Open(const std::string& path) {
  // stderr is not owned, so the destructor leaves it open.
  if (path == "-") return std::make_shared<Trace>(stderr, false);
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    pm::Log(pm::LogType::Normal, "", "pm-host: cannot write the trace to '%s'\n", path.c_str());
    return nullptr;
  }
  return std::make_shared<Trace>(file, true);
}

// The start time is taken at construction; every "t" counts from it.
Trace::Trace(std::FILE* file, bool own) : file_(file), own_(own), start_(NowNs()) {}

Trace::~Trace() {
  if (own_) std::fclose(file_);
}

void Trace::Message(bool fromHost, const std::string& text) {
  // Text that does not parse as JSON is written as a JSON string under "text".
  const json message = pmjson::ParseUntrusted(text);
  const std::string rest = message.is_discarded() ? "\"text\":" + pmjson::Dump(text) : "\"message\":" + pmjson::Dump(message);
  Write(fromHost ? "host->runner" : "runner->host", rest);
}

void Trace::Record(const std::string& sourceId, const QueueRecord& r, const std::string& refused) {
  // The descriptor and the formats are packed: their fields are read by
  // value, never bound to a reference (json's initialiser lists take them so).
  const auto v = [](auto field) { return field; };
  // The lambda v returns each field by value before json takes it.
  json record = {{"token", v(r.token)},
                 {"descriptor", {{"type", CodeText(r.descriptor.type)}, {"size", v(r.descriptor.size)},
                                 {"stride", v(r.descriptor.stride)}}},
                 {"media_time", v(r.mediaTime)}};
  // Any record kind other than video is written as audio.
  if (r.kind == RecordKind::Video) {
    record["video"] = {{"code", CodeText(r.video.code)}, {"width", v(r.video.width)}, {"height", v(r.video.height)},
                       {"stride", v(r.stride)}, {"scan", v(r.video.scan)}, {"bytes", v(r.frameBytes)}};
  } else {
    record["audio"] = {{"code", CodeText(r.audio.code)}, {"rate", v(r.audio.sampleRate)},
                       {"channels", static_cast<std::int8_t>(r.audio.channels)}, {"samples", v(r.samples)},
                       {"bytes", v(r.frameBytes)}};
  }
  // The "refused" key appears only when a reason is given.
  if (!refused.empty()) record["refused"] = refused;
  Write("runner->host", "\"queue\":" + pmjson::Dump(sourceId) + ",\"record\":" + pmjson::Dump(record));
}

void Trace::Write(const char* direction, const std::string& rest) {
  std::lock_guard<std::mutex> guard(lock_);
  // "t" has microsecond resolution: 412,345,000 ns after the start prints as 0.412345.
  std::fprintf(file_, "{\"t\":%.6f,\"dir\":\"%s\",%s}\n", static_cast<double>(NowNs() - start_) / 1e9, direction,
               rest.c_str());
  // Flushed after each line, so lines already written stay in the file if the process dies.
  std::fflush(file_);
}

}  // namespace pmhost
