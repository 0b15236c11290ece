#include "sys/linux/randr_monitors.hpp"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace nelvo::sys::linux_impl {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

constexpr size_t kEdidBlock = 128;
constexpr size_t kDescriptors[] = {54, 72, 90, 108};
constexpr unsigned char kProductName = 0xfc;

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

}  // namespace

base::Result<std::vector<RandrMonitor>> randr_monitors(xcb_connection_t* c, xcb_window_t root) {
  if (!c) return base::err("no X display");
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return base::err("the X server has no RandR 1.5");
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return base::err("the X server has no RandR 1.5");
  }
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!reply) return base::err("the X server did not list its monitors");
  std::vector<RandrMonitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    RandrMonitor m;
    m.atom = info->name;
    m.name = atom_name(c, info->name);
    m.x = info->x;
    m.y = info->y;
    m.width = info->width;
    m.height = info->height;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(info));
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::string> edid_product_name(std::string_view edid) {
  static constexpr unsigned char kHeader[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < kEdidBlock) return std::nullopt;
  for (size_t i = 0; i < sizeof kHeader; ++i) {
    if (static_cast<unsigned char>(edid[i]) != kHeader[i]) return std::nullopt;
  }
  for (size_t at : kDescriptors) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(edid[at + i]); };
    // A display descriptor starts with a zero pixel clock; its tag names the kind.
    if (byte(0) != 0 || byte(1) != 0 || byte(2) != 0 || byte(3) != kProductName) continue;
    std::string name(edid.substr(at + 5, 13));
    if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return base::text::decode_lossy(name);
  }
  return std::nullopt;
}

base::Result<std::string> monitor_product_name(xcb_connection_t* c, const RandrMonitor& monitor) {
  auto edid_atom_cookie = xcb_intern_atom(c, 1, 4, "EDID");
  Reply<xcb_intern_atom_reply_t> edid_atom(xcb_intern_atom_reply(c, edid_atom_cookie, nullptr));
  if (!edid_atom || edid_atom->atom == XCB_ATOM_NONE) return base::err("the monitor reports no name");
  for (uint32_t output : monitor.outputs) {
    auto cookie = xcb_randr_get_output_property(c, output, edid_atom->atom, XCB_ATOM_ANY, 0, 256, 0, 0);
    Reply<xcb_randr_get_output_property_reply_t> r(xcb_randr_get_output_property_reply(c, cookie, nullptr));
    if (!r || r->format != 8) continue;
    const char* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(r.get()));
    auto name = edid_product_name(std::string_view(data, xcb_randr_get_output_property_data_length(r.get())));
    if (name) return *name;
  }
  return base::err("the monitor reports no name");
}

}  // namespace nelvo::sys::linux_impl
