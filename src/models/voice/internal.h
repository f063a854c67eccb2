// What the voice input files share: the download job, the whisper-server child and small file helpers.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/subprocess.h"
#include "models/util.h"

namespace quillmar::models::voice {

// For the voice input files only.
using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

struct DownloadJob {
  std::string modelID;
  Context ctx;
  core::CancelFunc cancel;
  Signal done;
};

struct ManagedWhisperServer {
  std::optional<core::Process> cmd;
  pid_t pid = 0;
  std::string baseURL;
  std::string modelPath;
  Signal done;  // the process has exited and been reaped
  Error exitResult;
  // Readiness, decided once by the transcription that started it; the
  // others that find it starting wait for the same outcome.
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool readyDecided = false;
  Error readyErr;
};

namespace internal {

bool RegularFileAbove0(const std::string& path, int64_t* size = nullptr);
std::string ModelFileName(const std::string& id);
std::string DirName(const std::string& p);

}  // namespace internal

}  // namespace quillmar::models::voice
