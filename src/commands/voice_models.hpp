#pragma once
// The voice-model commands: the Whisper and Sherpa stores' catalogue, status,
// download, cancel and removal, and the voiceprint commands.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state.hpp"
#include "voice_models.hpp"

namespace nelvo::commands::voice_models {

using nelvo::voice_models::OrderedJson;

// [{"id", "filename", "label", "description", "bytes"}] in catalogue order.
OrderedJson voice_models_catalog();
base::Result<OrderedJson> whisper_status(state::AppState& s);
// Starts the download of a catalogue id (file names are refused).
base::Result<void> whisper_download(state::AppState& s, std::string_view model);
// Returns once the cancelled task has ended.
base::Result<void> whisper_cancel_download(state::AppState& s);
base::Result<OrderedJson> whisper_remove_model(state::AppState& s, std::string_view model);

base::Result<OrderedJson> sherpa_status(state::AppState& s);
// Local Sherpa downloads are switched off: always refused.
base::Result<void> sherpa_download(std::string_view model);
base::Result<OrderedJson> sherpa_remove_model(state::AppState& s, std::string_view model);
base::Result<void> sherpa_cancel_download(state::AppState& s);

// {"enrolled", "recording"}.
OrderedJson voiceprint_status(state::AppState& s);
// Local enrolment is switched off: always refused.
base::Result<void> voice_enroll_start();
// Takes the recording out of the slot and checks it; this program computes no
// voiceprint, so every outcome is an error text.
base::Result<void> voice_enroll_stop(state::AppState& s);
void voice_enroll_cancel(state::AppState& s);
// A missing file counts as removed.
base::Result<void> voiceprint_remove(state::AppState& s);

// Why a recording gives no voiceprint: too short (the recorder's error when it
// has one), no speech, no speaker model, or no engine to analyse it.
std::string enrolment_failure(std::span<const int16_t> samples, const std::optional<std::string>& recorder_error,
                              bool speaker_model_present);

}  // namespace nelvo::commands::voice_models
