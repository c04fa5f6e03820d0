/*
 * Writes float WAV audio with libsndfile under a temporary name; Close moves the file to its final
 * path.
 */
#include "pm-host/wav.h"

#include <sndfile.h>

#include "pm-host/files.h"
#include "pm/runtime/log.h"

namespace pmhost {

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, int rate, int channels) {
  // A file already open is closed and moved into place first; that result is discarded.
  Close();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  const std::string temporary = TemporaryNameFor(path);
  SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    // With a null handle, sf_strerror reports the error from the failed sf_open.
    pm::Log(pm::LogType::Normal, "", "WavWriter: cannot write '%s': %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  // State changes only on success; a failed Open leaves the writer closed.
  path_ = path;
  temporary_ = temporary;
  file_ = file;
  rate_ = rate;
  channels_ = channels;
  return true;
}

bool WavWriter::Write(const float* samples, std::int64_t frames) {
  if (file_ == nullptr) return false;
  // True only when every frame was written.
  return sf_writef_float(static_cast<SNDFILE*>(file_), samples, frames) == frames;
}

bool WavWriter::Close() {
  if (file_ == nullptr) return true;
  sf_close(static_cast<SNDFILE*>(file_));
  // Cleared before the move, so the destructor does not close the handle a second time.
  file_ = nullptr;
  return PutInPlace(temporary_, path_);
}

}  // namespace pmhost
