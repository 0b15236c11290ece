// Entries of the voice-model and voiceprint commands.
#include "lib/entries_voice_models.hpp"

#include "commands/voice_models.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace {

namespace cv = commands::voice_models;

// Replies keep the records' field order once Json keeps insertion order.
base::Result<Json> reply(base::Result<cv::OrderedJson> value) {
  if (!value) return std::unexpected(value.error());
  return Json(std::move(*value));
}

base::Result<Json> null_or_error(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

base::Result<Json> invoke_voice_models_catalog(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return reply(cv::voice_models_catalog());
}

base::Result<Json> invoke_whisper_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return reply(cv::whisper_status(*s));
}

base::Result<Json> invoke_whisper_download(CommandContext& ctx) {
  NELVO_TRY(model, ctx.args.string("model"));
  NELVO_TRY(s, ctx.state());
  return null_or_error(cv::whisper_download(*s, model));
}

base::Result<Json> invoke_whisper_cancel_download(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cv::whisper_cancel_download(*s));
}

base::Result<Json> invoke_whisper_remove_model(CommandContext& ctx) {
  NELVO_TRY(model, ctx.args.string("model"));
  NELVO_TRY(s, ctx.state());
  return reply(cv::whisper_remove_model(*s, model));
}

base::Result<Json> invoke_sherpa_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return reply(cv::sherpa_status(*s));
}

base::Result<Json> invoke_sherpa_download(CommandContext& ctx) {
  NELVO_TRY(model, ctx.args.string("model"));
  NELVO_TRY(s, ctx.state());
  (void)s;
  return null_or_error(cv::sherpa_download(model));
}

base::Result<Json> invoke_sherpa_remove_model(CommandContext& ctx) {
  NELVO_TRY(model, ctx.args.string("model"));
  NELVO_TRY(s, ctx.state());
  return reply(cv::sherpa_remove_model(*s, model));
}

base::Result<Json> invoke_sherpa_cancel_download(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cv::sherpa_cancel_download(*s));
}

base::Result<Json> invoke_voiceprint_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return reply(cv::voiceprint_status(*s));
}

base::Result<Json> invoke_voice_enroll_start(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  (void)s;
  return null_or_error(cv::voice_enroll_start());
}

base::Result<Json> invoke_voice_enroll_stop(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cv::voice_enroll_stop(*s));
}

base::Result<Json> invoke_voice_enroll_cancel(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  cv::voice_enroll_cancel(*s);
  return nullptr;
}

base::Result<Json> invoke_voiceprint_remove(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cv::voiceprint_remove(*s));
}

}  // namespace nelvo::lib
