// OS calls: sd-bus through the loaded table (method calls on mutter_bus,
// message reading).
//
// Interface: org.gnome.Mutter.DisplayConfig (GetCurrentState; the Backlight
// property, read only to tell versions apart).
#include "platform/gnome/display_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "platform/bounding_box.hpp"
#include "platform/gnome/mutter_bus.hpp"
#include "platform/linux/sdbus_holders.hpp"

namespace melvora::platform::gnome {
namespace {

constexpr const char* display_config_name = "org.gnome.Mutter.DisplayConfig";
constexpr const char* display_config_path = "/org/gnome/Mutter/DisplayConfig";

struct mode_size {
    std::string connector;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Reads the array of structs of `contents` at m, calling read_one()
// positioned inside each struct: it reads what it needs up to the struct's
// end, or returns false to fail the whole array.
template <class ReadOne>
bool read_structs(const sdbus_library& b, sd_bus_message* m, const char* contents, ReadOne read_one) {
    const std::string element = "(" + std::string(contents) + ")";
    if (b.sd_bus_message_enter_container(m, 'a', element.c_str()) <= 0) {
        return false;
    }
    int r;
    while ((r = b.sd_bus_message_enter_container(m, 'r', contents)) > 0) {
        if (!read_one() || b.sd_bus_message_exit_container(m) < 0) {
            return false;
        }
    }
    return r == 0 && b.sd_bus_message_exit_container(m) >= 0;
}

// The physical monitors: a((ssss)a(siiddada{sv})a{sv}), keeping each one's
// current mode size.
bool read_monitors(const sdbus_library& b, sd_bus_message* m, std::vector<mode_size>& out) {
    return read_structs(b, m, "(ssss)a(siiddada{sv})a{sv}", [&] {
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        if (b.sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial) < 0) {
            return false;
        }
        mode_size current{connector, 0, 0};
        const bool modes = read_structs(b, m, "siiddada{sv}", [&] {
            const char* id = nullptr;
            std::int32_t w = 0, h = 0;
            double refresh = 0, preferred_scale = 0;
            if (b.sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferred_scale) < 0 ||
                b.sd_bus_message_skip(m, "ad") < 0) {
                return false;
            }
            bool is_current = false;
            const bool ok = read_dict(b, m, [&](const char* key) {
                if (std::strcmp(key, "is-current") != 0) {
                    return read_entry::skip;
                }
                int value = 0;
                if (b.sd_bus_message_read(m, "v", "b", &value) >= 0) {
                    is_current = value != 0;
                }
                return read_entry::read;
            });
            if (!ok) {
                return false;
            }
            if (is_current) {
                current.width = w;
                current.height = h;
            }
            return true;
        });
        if (!modes || b.sd_bus_message_skip(m, "a{sv}") < 0) {
            return false;
        }
        out.push_back(std::move(current));
        return true;
    });
}

struct logical_entry {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::string connector;
};

// a(iiduba(ssss)a{sv})
bool read_logical(const sdbus_library& b, sd_bus_message* m, std::vector<logical_entry>& out) {
    return read_structs(b, m, "iiduba(ssss)a{sv}", [&] {
        logical_entry e;
        int primary = 0;
        if (b.sd_bus_message_read(m, "iidub", &e.x, &e.y, &e.scale, &e.transform, &primary) < 0 ||
            b.sd_bus_message_enter_container(m, 'a', "(ssss)") <= 0) {
            return false;
        }
        e.primary = primary != 0;
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        int rs;
        while ((rs = b.sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) > 0) {
            if (e.connector.empty()) {
                e.connector = connector;
            }
        }
        if (rs < 0 || b.sd_bus_message_exit_container(m) < 0 || b.sd_bus_message_skip(m, "a{sv}") < 0) {
            return false;
        }
        out.push_back(std::move(e));
        return true;
    });
}

}  // namespace

rect bounds_of(const mutter_layout& l) {
    return bounding_box(l.monitors, [](const mutter_monitor& m) {
        return rect{m.x, m.y, m.width, m.height};
    });
}

bool keeps_area_streams(mutter_bus& bus) {
    sdbus_message_holder reply(bus.library());
    return bus.call(&reply.m, display_config_name, display_config_path, "org.freedesktop.DBus.Properties", "Get",
                    "ss", display_config_name, "Backlight") >= 0;
}

std::optional<mutter_layout> current_layout(mutter_bus& bus) {
    const sdbus_library& b = bus.library();
    sdbus_message_holder reply(b);
    if (bus.call(&reply.m, display_config_name, display_config_path, display_config_name, "GetCurrentState", "") <
        0) {
        return std::nullopt;
    }
    sd_bus_message* m = reply.m;
    mutter_layout l;
    std::vector<mode_size> modes;
    std::vector<logical_entry> logical;
    std::uint32_t layout_mode = 2;  // physical, mutter's default
    if (b.sd_bus_message_read(m, "u", &l.serial) < 0 || !read_monitors(b, m, modes) ||
        !read_logical(b, m, logical) || !read_dict(b, m, [&](const char* key) {
            if (std::strcmp(key, "layout-mode") != 0) {
                return read_entry::skip;
            }
            b.sd_bus_message_read(m, "v", "u", &layout_mode);
            return read_entry::read;
        })) {
        return std::nullopt;
    }
    l.logical = layout_mode == 1;
    if (l.logical) {
        for (const logical_entry& e : logical) {
            l.layout_scale = std::max(l.layout_scale, e.scale);
        }
    }
    for (const logical_entry& e : logical) {
        const auto mode = std::find_if(modes.begin(), modes.end(),
                                       [&](const mode_size& s) { return s.connector == e.connector; });
        if (mode == modes.end() || mode->width <= 0 || mode->height <= 0) {
            continue;  // a monitor whose size cannot be read is left out
        }
        mutter_monitor mon;
        mon.x = static_cast<std::int32_t>(std::lround(e.x * l.layout_scale));
        mon.y = static_cast<std::int32_t>(std::lround(e.y * l.layout_scale));
        mon.scale = e.scale;
        mon.primary = e.primary;
        mon.connector = e.connector;
        // Its device pixels; odd transforms turn it by 90 or 270 degrees.
        const bool turned = (e.transform & 1) != 0;
        mon.width = turned ? mode->height : mode->width;
        mon.height = turned ? mode->width : mode->height;
        l.monitors.push_back(std::move(mon));
    }
    for (std::size_t i = 0; i < l.monitors.size(); ++i) {
        if (l.monitors[i].primary) {
            l.primary = i;
            break;
        }
    }
    return l;
}

}  // namespace melvora::platform::gnome
