// The message lists and interface tables of protocol.hpp, one entry per
// request or event in the protocol's order.
#include "platform/wayland/protocol.hpp"

#include <iterator>

namespace melvora::platform::wayland::protocol {
namespace {

// Argument interfaces for messages with object or new-id arguments, one entry
// per argument; messages with neither share `none`.
const wl_interface* none[] = {nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr};

// These arrays hold one entry per argument, null where the argument is not an object or has no
// fixed interface. Version digits and `?` in a signature take no entry. The arrays themselves are
// not const, since wl_message's `types` points to non-const pointers.
const wl_interface* create_pool_types[] = {&shm_pool, nullptr, nullptr};
const wl_interface* create_buffer_types[] = {&buffer, nullptr, nullptr, nullptr, nullptr, nullptr};
// The new object comes first and the output it describes second, as in the signature "no".
const wl_interface* get_xdg_output_types[] = {&xdg_output, &output};
const wl_interface* capture_output_types[] = {&screencopy_frame, nullptr, &output};
// Seven entries for "nioiiii": the frame, the cursor flag, the output, then the four numbers of
// the region.
const wl_interface* capture_region_types[] = {&screencopy_frame, nullptr, &output, nullptr,
                                              nullptr, nullptr, nullptr};
// Shared by copy and copy_with_damage, which both take a single buffer.
const wl_interface* frame_copy_types[] = {&buffer};
const wl_interface* create_pointer_types[] = {&seat, &virtual_pointer};
// The output goes between seat and pointer, so the array for the request without an output cannot
// serve here.
const wl_interface* create_pointer_with_output_types[] = {&seat, &output, &virtual_pointer};
const wl_interface* create_keyboard_types[] = {&seat, &virtual_keyboard};
const wl_interface* create_source_types[] = {&image_capture_source, &output};
const wl_interface* create_session_types[] = {&image_copy_session, &image_capture_source, nullptr};
const wl_interface* create_frame_types[] = {&image_copy_frame};
const wl_interface* attach_buffer_types[] = {&buffer};

// Takes the length from the array's type, so the counts in the interfaces below follow the lists
// when an entry is added. It cannot take a null pointer, which is why interfaces without requests
// or events spell out `0, nullptr`.
template <std::size_t N>
constexpr int count(const wl_message (&)[N]) {
    return static_cast<int>(N);
}

// In a signature each letter is an argument: u unsigned, i signed, f fixed point, s string, o
// object, n new id, a array, h file descriptor. A leading number is the version the message
// appeared in, and `?` lets the next argument be null. libwayland packs and unpacks arguments by
// these strings, so a wrong letter corrupts the message.
const wl_message callback_events[] = {{"done", "u", none}};

// bind is the one request here whose new id has no interface fixed by the protocol. On the wire
// such an id is preceded by the interface's name and version, hence "usun": global name, interface
// name, version, id.
const wl_message registry_requests[] = {{"bind", "usun", none}};
const wl_message registry_events[] = {{"global", "usu", none}, {"global_remove", "u", none}};

// The 3 is the version that brought release; release_output() tests for it before sending.
const wl_message output_requests[] = {{"release", "3", none}};
// A message's place in its list is its opcode, so entries may be neither reordered nor left out,
// and the listener's slots follow the same order. geometry has eight arguments, exactly as many as
// `none` has entries; a longer message would need a longer array.
const wl_message output_events[] = {
    {"geometry", "iiiiissi", none}, {"mode", "uiii", none},       {"done", "2", none},
    {"scale", "2i", none},          {"name", "4s", none},         {"description", "4s", none}};

// The pool's memory travels as a file descriptor (h), followed by its size in bytes.
const wl_message shm_requests[] = {{"create_pool", "nhi", create_pool_types}};
const wl_message shm_events[] = {{"format", "u", none}};

// create_buffer takes the new buffer, then offset, width, height, stride and format: six
// arguments, matching the six entries of its array.
const wl_message shm_pool_requests[] = {{"create_buffer", "niiiiu", create_buffer_types},
                                        {"destroy", "", none},
                                        {"resize", "i", none}};

const wl_message buffer_requests[] = {{"destroy", "", none}};
// Sent when the compositor no longer reads or writes the buffer.
const wl_message buffer_events[] = {{"release", "", none}};

// Bound at version 1: asked only for its keyboard, to read the keymap.
const wl_interface* get_keyboard_types[] = {&keyboard};
// get_pointer is listed to give get_keyboard its opcode, 1. Its new id has no interface in `none`,
// so it is not ready to be sent as it stands.
const wl_message seat_requests[] = {{"get_pointer", "n", none}, {"get_keyboard", "n", get_keyboard_types}};
const wl_message seat_events[] = {{"capabilities", "u", none}, {"name", "2s", none}};

// keymap carries format, file descriptor and size; the descriptor belongs to the receiver, which
// has to close it. The surface in enter and leave has no interface given, so it is left untyped.
const wl_message keyboard_events[] = {{"keymap", "uhu", none},
                                      {"enter", "uoa", none},
                                      {"leave", "uo", none},
                                      {"key", "uuuu", none},
                                      {"modifiers", "uuuuu", none},
                                      {"repeat_info", "4ii", none}};

// destroy comes first in this protocol, so get_xdg_output has opcode 1.
const wl_message xdg_output_manager_requests[] = {{"destroy", "", none},
                                                  {"get_xdg_output", "no", get_xdg_output_types}};

const wl_message xdg_output_requests[] = {{"destroy", "", none}};
// logical_position and logical_size are what fill the geometry in outputs.cpp. The name and
// description came with version 2.
const wl_message xdg_output_events[] = {{"logical_position", "ii", none},
                                        {"logical_size", "ii", none},
                                        {"done", "", none},
                                        {"name", "2s", none},
                                        {"description", "2s", none}};

// Here destroy comes last, unlike in the xdg-output manager; its opcode differs from one interface
// to the next and cannot be assumed to be 0.
const wl_message screencopy_manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_region_types},
    {"destroy", "", none}};

// copy_with_damage was added in version 2 and therefore stands after destroy: later versions only
// append, so that older opcodes keep their meaning.
const wl_message screencopy_frame_requests[] = {{"copy", "o", frame_copy_types},
                                                {"destroy", "", none},
                                                {"copy_with_damage", "2o", frame_copy_types}};
// ready splits its 64-bit seconds into a high and a low half, followed by nanoseconds. From
// version 3, buffer_done ends the list of buffer kinds on offer.
const wl_message screencopy_frame_events[] = {
    {"buffer", "uuuu", none}, {"flags", "u", none},           {"ready", "uuu", none},
    {"failed", "", none},     {"damage", "2uuuu", none},      {"linux_dmabuf", "3uuu", none},
    {"buffer_done", "3", none}};

// ext-image-capture-source and ext-image-copy-capture. The cursor session
// request is listed for its opcode's sake and never sent.
const wl_message image_capture_source_requests[] = {{"destroy", "", none}};
// create_source makes a capture source of an output; that source is then the second argument of
// create_session below.
const wl_message output_source_manager_requests[] = {{"create_source", "no", create_source_types},
                                                     {"destroy", "", none}};
// create_session's last argument is a bit set of options, passed as a plain unsigned number.
const wl_message image_copy_manager_requests[] = {
    {"create_session", "nou", create_session_types},
    {"create_pointer_cursor_session", "noo", none},
    {"destroy", "", none}};
const wl_message image_copy_session_requests[] = {{"create_frame", "n", create_frame_types},
                                                  {"destroy", "", none}};
// The session states its constraints, the size and the accepted formats, and closes the batch with
// done. dmabuf_device and the second argument of dmabuf_format are byte arrays (a), not numbers.
const wl_message image_copy_session_events[] = {
    {"buffer_size", "uu", none}, {"shm_format", "u", none}, {"dmabuf_device", "a", none},
    {"dmabuf_format", "ua", none}, {"done", "", none},     {"stopped", "", none}};
// A frame is used in this order: attach a buffer, mark its damage, then capture, which may be sent
// once per frame. destroy is opcode 0 here.
const wl_message image_copy_frame_requests[] = {{"destroy", "", none},
                                                {"attach_buffer", "o", attach_buffer_types},
                                                {"damage_buffer", "iiii", none},
                                                {"capture", "", none}};
// Each frame ends in either ready or failed, the latter with a reason. transform tells how the
// buffer is turned.
const wl_message image_copy_frame_events[] = {
    {"transform", "u", none}, {"damage", "iiii", none}, {"presentation_time", "uuu", none},
    {"ready", "", none},      {"failed", "u", none}};

// The seat may be null in both create requests, and the output too in the second. The version 2
// request follows destroy, which keeps opcode 1.
const wl_message virtual_pointer_manager_requests[] = {
    {"create_virtual_pointer", "?on", create_pointer_types},
    {"destroy", "", none},
    {"create_virtual_pointer_with_output", "2?o?on", create_pointer_with_output_types}};

// motion takes a time and two fixed-point deltas, whereas motion_absolute takes a time, x, y and
// the extents these are measured against, all unsigned. Events take effect as a group when frame
// is sent.
const wl_message virtual_pointer_requests[] = {
    {"motion", "uff", none},      {"motion_absolute", "uuuuu", none}, {"button", "uuu", none},
    {"axis", "uuf", none},        {"frame", "", none},                {"axis_source", "u", none},
    {"axis_stop", "uu", none},    {"axis_discrete", "uufi", none},    {"destroy", "", none}};

// The manager has no destroy request, so its proxy can only be destroyed on the client's side.
const wl_message virtual_keyboard_manager_requests[] = {
    {"create_virtual_keyboard", "on", create_keyboard_types}};

// A keymap has to be sent before key or modifiers, else the compositor raises a protocol error.
const wl_message virtual_keyboard_requests[] = {{"keymap", "uhu", none},
                                                {"key", "uuu", none},
                                                {"modifiers", "uuuu", none},
                                                {"destroy", "", none}};

}  // namespace

// The number after the name is the highest version described by the lists, and a bind must not ask
// for more. The fields after it are the request count and list, then the event count and list.
const wl_interface callback = {"wl_callback", 1, 0, nullptr, count(callback_events), callback_events};
const wl_interface registry = {"wl_registry", 1, count(registry_requests), registry_requests,
                               count(registry_events), registry_events};
// bind_output() caps the version it binds at this 4. Raising it means adding the newer events both
// to output_events and to the listener.
const wl_interface output = {"wl_output", 4, count(output_requests), output_requests,
                             count(output_events), output_events};
const wl_interface shm = {"wl_shm", 1, count(shm_requests), shm_requests, count(shm_events),
                          shm_events};
const wl_interface shm_pool = {"wl_shm_pool", 1, count(shm_pool_requests), shm_pool_requests, 0,
                               nullptr};
const wl_interface buffer = {"wl_buffer", 1, count(buffer_requests), buffer_requests,
                             count(buffer_events), buffer_events};
// Version 1 although the list has an event from version 2: at the version bound, that event is not
// sent.
const wl_interface seat = {"wl_seat", 1, count(seat_requests), seat_requests, count(seat_events),
                           seat_events};
const wl_interface keyboard = {"wl_keyboard", 1, 0, nullptr, count(keyboard_events), keyboard_events};
const wl_interface xdg_output_manager = {"zxdg_output_manager_v1", 3,
                                         count(xdg_output_manager_requests),
                                         xdg_output_manager_requests, 0, nullptr};
// An xdg_output is created through its manager and takes the manager's version, so the two numbers
// are kept equal.
const wl_interface xdg_output = {"zxdg_output_v1", 3, count(xdg_output_requests),
                                 xdg_output_requests, count(xdg_output_events), xdg_output_events};
const wl_interface screencopy_manager = {"zwlr_screencopy_manager_v1", 3,
                                         count(screencopy_manager_requests),
                                         screencopy_manager_requests, 0, nullptr};
// Frames likewise inherit the version of the screencopy manager that made them.
const wl_interface screencopy_frame = {"zwlr_screencopy_frame_v1", 3,
                                       count(screencopy_frame_requests), screencopy_frame_requests,
                                       count(screencopy_frame_events), screencopy_frame_events};
const wl_interface image_capture_source = {"ext_image_capture_source_v1", 1,
                                           count(image_capture_source_requests),
                                           image_capture_source_requests, 0, nullptr};
const wl_interface output_source_manager = {"ext_output_image_capture_source_manager_v1", 1,
                                            count(output_source_manager_requests),
                                            output_source_manager_requests, 0, nullptr};
const wl_interface image_copy_manager = {"ext_image_copy_capture_manager_v1", 1,
                                         count(image_copy_manager_requests),
                                         image_copy_manager_requests, 0, nullptr};
const wl_interface image_copy_session = {"ext_image_copy_capture_session_v1", 1,
                                         count(image_copy_session_requests),
                                         image_copy_session_requests,
                                         count(image_copy_session_events), image_copy_session_events};
const wl_interface image_copy_frame = {"ext_image_copy_capture_frame_v1", 1,
                                       count(image_copy_frame_requests), image_copy_frame_requests,
                                       count(image_copy_frame_events), image_copy_frame_events};
const wl_interface virtual_pointer_manager = {"zwlr_virtual_pointer_manager_v1", 2,
                                              count(virtual_pointer_manager_requests),
                                              virtual_pointer_manager_requests, 0, nullptr};
// It has no events, so nothing comes back about whether a motion or button took effect.
const wl_interface virtual_pointer = {"zwlr_virtual_pointer_v1", 2,
                                      count(virtual_pointer_requests), virtual_pointer_requests, 0,
                                      nullptr};
const wl_interface virtual_keyboard_manager = {"zwp_virtual_keyboard_manager_v1", 1,
                                               count(virtual_keyboard_manager_requests),
                                               virtual_keyboard_manager_requests, 0, nullptr};
// The name strings must match the protocol's exactly, since they are what a bind sends and what
// the registry announces.
const wl_interface virtual_keyboard = {"zwp_virtual_keyboard_v1", 1,
                                       count(virtual_keyboard_requests), virtual_keyboard_requests,
                                       0, nullptr};

}  // namespace melvora::platform::wayland::protocol
