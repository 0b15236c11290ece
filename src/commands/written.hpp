#pragma once
// Written mode: a screenshot for the next question, either a region the user
// drags over a frozen picture of one display (the "region" window) or the
// whole display. Every failure reaches the caller as a text; nothing here logs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/region.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::written {

using windows::region::PendingRegionCapture;
using windows::region::WrittenCaptureState;

// The selection as fractions of the capture, origin top left.
struct RegionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The pixels the fractions cover in a width x height image: left and top
// edges rounded down, right and bottom up and clipped; a rectangle may reach
// up to 1.000001 of the image.
base::Result<PixelRect> region_to_pixels(const RegionRect& rect, uint32_t width, uint32_t height);

// The picture the bar attaches to the next question.
struct WrittenCapture {
  uint64_t id = 0;
  std::string name;  // "截图-<id>.jpg"
  std::string jpeg_base64;
  uint32_t width = 0;
  uint32_t height = 0;
};
WrittenCapture make_capture(uint64_t id, const std::string& jpeg, uint32_t width, uint32_t height);
// {"id","name","jpegBase64","width","height"} in that order.
shell::Json to_json(const WrittenCapture& capture);

// Nothing while the gate is Main, else the text that says to finish setup.
base::Result<void> require_setup(state::AppState& s);
// The display under the pointer, else the bar's, else the primary one.
base::Result<shell::Monitor> pick_region_display(shell::Shell& shell);

struct DisplayJpeg {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};
// One frame of the named display (the one at (0, 0) without a name) as JPEG
// at most 3840 wide, made on the blocking pool; waits for it.
base::Result<DisplayJpeg> spawn_display_capture(state::AppState& s, std::optional<std::string> name);

// The crop of the pending capture, encoded again (quality 90).
base::Result<DisplayJpeg> crop_region_capture(const PendingRegionCapture& capture, const RegionRect& rect);

// The commands. Begin answers the new selection's id.
base::Result<shell::Json> written_region_begin(shell::Shell& shell, std::shared_ptr<state::AppState> s);
shell::Json written_region_current(state::AppState& s);
base::Result<shell::Json> written_region_finish(shell::Shell& shell, std::shared_ptr<state::AppState> s, uint64_t id,
                                                const RegionRect& rect);
base::Result<shell::Json> written_capture_fullscreen(shell::Shell& shell, std::shared_ptr<state::AppState> s);

}  // namespace nelvo::commands::written
