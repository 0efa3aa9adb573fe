#pragma once
// The one body of the five download commands (the face, text, tag and subject
// models, the basemap pack): the set to install, the cancel cell the command's
// job_cancel kind sets, the downloader's events forwarded in order to the
// page's channel, and the reply. They differ only in what is passed here.
#include <functional>
#include <string>

#include "app/commands/commands.h"
#include "core/download/model_download.h"

namespace vornelic::app::commands {

// How a command's reply carries a failure {"code", "file", "message"}: most
// reject with it; ocr_models_download resolves with it (null is its success).
enum class FailureReply { rejected, resolved };

struct DownloadRequest {
  // The set to install, or the text of why its models folder is not known.
  Result<model_download::ModelSet, std::string> set;
  JobKind cancel = JobKind::model_download;
  FailureReply failure_reply = FailureReply::rejected;
  model_download::DownloadLimits limits{};
  // Run after every file is installed; its failure is the command's.
  std::function<Result<void, model_download::DownloadFailure>()> after{};
};

// A catalogue's set with its error as the text the failure carries.
template <typename E>
Result<model_download::ModelSet, std::string> download_set(Result<model_download::ModelSet, E> set) {
  if (!set) return fail(std::string(set.error().display()));
  return std::move(*set);
}

// Reads `onEvent`, clears the cancel cell, downloads and replies: null on
// success, else the failure object in the command's form. A models folder that
// is not known is a failure with code "disk", an empty file and the message
// "could not resolve the models directory: " + its text.
CommandResult run_download(CommandCall& call, DownloadRequest request);

}  // namespace vornelic::app::commands
