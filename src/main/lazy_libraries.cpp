// Loads the media, drawing and file-format libraries (GStreamer, GLib, cairo, x264, libyuv,
// OpenSSL's libcrypto, libqrencode, libplist, libpng, zlib) on first use.
// Each function the program calls from them is defined here, hidden (the libraries' calls among
// themselves stay their own), as a jump through a slot. A slot starts at its stub's resolver,
// which opens the library by its shared-object name, looks the function up and writes it into
// the slot, so later calls jump straight to the library. A command that never streams, encodes
// or draws (`list`, `--version`, …) starts without them and their X11 and font dependencies. The
// simulator tool's stand-in (kelmora-xcrun) is built the same way.
// Linked with --as-needed, the executable keeps a library whose function is missing here, so a
// forgotten entry costs start time, not a failure.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <x264.h>

namespace {

// The shared-object names, in the order of the library numbers below (given by CMake).
constexpr const char* kLibraries[] = {KELMORA_LAZY_LIBRARIES};

}  // namespace

// One per function, laid out by the assembly below.
struct LazySlot {
  // The field the stub jumps through, so it must stay first: the jump uses the slot's label with
  // no offset. It holds the address of the resolving stub until kelmora_lazy_resolve replaces it.
  // The three fields are eight bytes each, at 0, 8 and 16, matching the three .quad values of
  // KELMORA_LAZY_STUB; a field added, moved or narrowed here has to change there too.
  void* target;
  const char* name;
  // Index into kLibraries, so it must be below the number of names there; 64 bits wide since the
  // assembly writes it with .quad.
  std::uint64_t library;
};

// Called from kelmora_lazy_common, in the middle of someone else's call: extern "C" gives it the
// plain name the assembly uses, and the used attribute keeps the compiler from dropping a function
// it sees no caller for. As a normal function it may overwrite the argument registers, which is
// why the common resolver saves them first: eight of 16 bytes and seven of 8 bytes make 184,
// rounded up to 192 so that the stack stays 16-byte aligned for movdqa and for this call.
extern "C" __attribute__((visibility("hidden"), used)) void* kelmora_lazy_resolve(LazySlot* slot) {
  const char* soname = kLibraries[slot->library];
  // The handle is never closed, so the addresses stored in the slots stay valid until the process
  // ends; for a library that is already open, dlopen returns the same handle. RTLD_NOW binds the
  // library's own function references here, so an incomplete installation shows up at this point
  // and not in a later call. RTLD_GLOBAL lets libraries opened afterwards use its symbols.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  // Skipped when the open failed, because a null handle is RTLD_DEFAULT to dlsym under glibc and
  // would search the whole process. With a real handle the search covers the library and its
  // dependencies.
  void* target = handle != nullptr ? ::dlsym(handle, slot->name) : nullptr;
  if (target == nullptr) {
    // Read before anything else can call a dl function, as dlerror reports the latest failure and
    // then clears it. It covers both cases, a library that did not open and a name it lacks; it
    // may itself be null, and null must not reach %s.
    const char* why = ::dlerror();
    std::fprintf(stderr, "kelmora: cannot load %s from %s: %s\n", slot->name, soname,
                 why != nullptr ? why : "not found");
    // There is nobody to report to: the caller waits for the return value of a library function
    // and knows nothing of this step, and returning null would make the common resolver jump to
    // address 0.
    std::abort();
  }
  // Two threads may make the first call at once. Both then find the same address and store it, so
  // their order does not matter and no lock is needed. The store is atomic and the slot is 8-byte
  // aligned, so a stub reads either its own resolver address or the finished target, not half of
  // each.
  __atomic_store_n(&slot->target, target, __ATOMIC_RELEASE);
  // Comes back in %rax; the common resolver moves it to %r11 before it restores the caller's %rax,
  // and jumps there without reading the slot again.
  return target;
}

// The common resolver: keeps every argument register (the integer ones, %rax for variadic
// calls, %xmm0-7), resolves the slot passed in %r11 and jumps to the function with the
// caller's stack as it was, so stack arguments and the return address reach it untouched.
asm(R"(
  .text
  .p2align 4
  .type kelmora_lazy_common,@function
kelmora_lazy_common:
  pushq %rbp
  movq %rsp, %rbp
  subq $192, %rsp
  movdqa %xmm0, 0(%rsp)
  movdqa %xmm1, 16(%rsp)
  movdqa %xmm2, 32(%rsp)
  movdqa %xmm3, 48(%rsp)
  movdqa %xmm4, 64(%rsp)
  movdqa %xmm5, 80(%rsp)
  movdqa %xmm6, 96(%rsp)
  movdqa %xmm7, 112(%rsp)
  movq %rdi, 128(%rsp)
  movq %rsi, 136(%rsp)
  movq %rdx, 144(%rsp)
  movq %rcx, 152(%rsp)
  movq %r8, 160(%rsp)
  movq %r9, 168(%rsp)
  movq %rax, 176(%rsp)
  movq %r11, %rdi
  call kelmora_lazy_resolve
  movq %rax, %r11
  movdqa 0(%rsp), %xmm0
  movdqa 16(%rsp), %xmm1
  movdqa 32(%rsp), %xmm2
  movdqa 48(%rsp), %xmm3
  movdqa 64(%rsp), %xmm4
  movdqa 80(%rsp), %xmm5
  movdqa 96(%rsp), %xmm6
  movdqa 112(%rsp), %xmm7
  movq 128(%rsp), %rdi
  movq 136(%rsp), %rsi
  movq 144(%rsp), %rdx
  movq 152(%rsp), %rcx
  movq 160(%rsp), %r8
  movq 168(%rsp), %r9
  movq 176(%rsp), %rax
  leave
  jmpq *%r11
  .size kelmora_lazy_common, .-kelmora_lazy_common
)");

// The stub of `symbol` from library number `library`; the two levels expand a macro name such
// as x264's versioned `x264_encoder_open` before it is spelled.
#define KELMORA_LAZY(library, symbol) KELMORA_LAZY_STUB(library, symbol)
// Lays down three pieces per symbol: the slot in .data, which must be writable, the name in
// .rodata, and the code in .text. For adler32 the first call jumps through the slot to
// kelmora_lazy_stub_adler32, the very next instruction, which puts the slot's address in %r11 and
// goes on to the common resolver; the second call jumps from the slot into zlib. %r11 serves
// because the x86-64 calling convention passes no argument in it. .globl lets the program's other
// objects link to the stub, while .hidden keeps it out of the dynamic symbol table.
#define KELMORA_LAZY_STUB(library, symbol)                                                  \
  asm(".data\n .p2align 3\n"                                                                \
      "kelmora_lazy_slot_" #symbol ":\n .quad kelmora_lazy_stub_" #symbol "\n"              \
      " .quad kelmora_lazy_name_" #symbol "\n .quad " #library "\n"                          \
      " .section .rodata.str1.1,\"aMS\",@progbits,1\n"                                        \
      "kelmora_lazy_name_" #symbol ": .asciz \"" #symbol "\"\n"                              \
      " .text\n .p2align 4\n .globl " #symbol "\n .hidden " #symbol "\n"                     \
      " .type " #symbol ",@function\n" #symbol ":\n jmpq *kelmora_lazy_slot_" #symbol "(%rip)\n" \
      "kelmora_lazy_stub_" #symbol ":\n leaq kelmora_lazy_slot_" #symbol "(%rip), %r11\n"   \
      " jmp kelmora_lazy_common\n .size " #symbol ", .-" #symbol "\n");

// The numbers must follow the order of KELMORA_LAZY_LIBRARIES, as each is an index into
// kLibraries: a name inserted in the middle of that list shifts those after it. They are macros
// and not an enum because the text itself goes into the assembly: LIB_ZLIB becomes .quad 15,
// whereas an enumerator's name would reach the assembler as an unknown symbol.
#define LIB_CAIRO 0
#define LIB_GSTREAMER 1
#define LIB_GST_APP 2
#define LIB_GST_VIDEO 3
#define LIB_GST_SDP 4
#define LIB_GST_RTP 5
#define LIB_GST_WEBRTC 6
// GObject and GLib are two shared objects, and the g_ prefix does not tell them apart:
// g_error_free below is looked up in GLib, g_error_get_type in GObject.
#define LIB_GOBJECT 7
#define LIB_GLIB 8
// x264.h defines x264_encoder_open as a macro that appends the build number, so the name looked up
// belongs to the build this was compiled against. A library of another build lacks it, and the
// first call then ends in the abort above.
#define LIB_X264 9
// ARGBScale takes nine arguments; six fit in the integer registers and three lie on the stack,
// where the library finds them because the common resolver undoes its frame before it jumps.
#define LIB_YUV 10
#define LIB_CRYPTO 11
#define LIB_QRENCODE 12
#define LIB_PLIST 13
// libpng reports errors by a long jump, which skips the frames between png_error and the setjmp.
// The stubs add no frame of their own there: they reach the library by a jump, not a call, so the
// return address is the caller's.
#define LIB_PNG 14
// deflateInit2_ is the function behind zlib's deflateInit2 macro, which adds the header's version
// string and the size of z_stream; the macro name itself is no symbol and could not be looked up.
#define LIB_ZLIB 15

// Each line below defines one function for the whole program, so a symbol may be listed once only:
// a second entry would define its labels twice and fail to assemble. Return and parameter types
// are not needed, as the stub passes registers and stack through; that is why variadic functions
// such as g_object_set can stand beside cairo_arc, whose five doubles travel in %xmm0-4. Only
// functions fit here, since a variable is read without a call that could trigger the lookup.
KELMORA_LAZY(LIB_CAIRO, cairo_arc)
KELMORA_LAZY(LIB_CAIRO, cairo_clip)
KELMORA_LAZY(LIB_CAIRO, cairo_close_path)
KELMORA_LAZY(LIB_CAIRO, cairo_create)
KELMORA_LAZY(LIB_CAIRO, cairo_destroy)
KELMORA_LAZY(LIB_CAIRO, cairo_fill)
KELMORA_LAZY(LIB_CAIRO, cairo_fill_preserve)
KELMORA_LAZY(LIB_CAIRO, cairo_format_stride_for_width)
KELMORA_LAZY(LIB_CAIRO, cairo_get_source)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_create)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_create_for_data)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_get_data)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_get_format)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_get_height)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_get_stride)
KELMORA_LAZY(LIB_CAIRO, cairo_image_surface_get_width)
KELMORA_LAZY(LIB_CAIRO, cairo_line_to)
KELMORA_LAZY(LIB_CAIRO, cairo_mask_surface)
KELMORA_LAZY(LIB_CAIRO, cairo_move_to)
KELMORA_LAZY(LIB_CAIRO, cairo_new_path)
KELMORA_LAZY(LIB_CAIRO, cairo_new_sub_path)
KELMORA_LAZY(LIB_CAIRO, cairo_paint)
KELMORA_LAZY(LIB_CAIRO, cairo_pattern_add_color_stop_rgb)
KELMORA_LAZY(LIB_CAIRO, cairo_pattern_create_linear)
KELMORA_LAZY(LIB_CAIRO, cairo_pattern_destroy)
KELMORA_LAZY(LIB_CAIRO, cairo_pattern_set_extend)
KELMORA_LAZY(LIB_CAIRO, cairo_pattern_set_filter)
KELMORA_LAZY(LIB_CAIRO, cairo_rectangle)
KELMORA_LAZY(LIB_CAIRO, cairo_restore)
KELMORA_LAZY(LIB_CAIRO, cairo_rotate)
KELMORA_LAZY(LIB_CAIRO, cairo_save)
KELMORA_LAZY(LIB_CAIRO, cairo_scale)
KELMORA_LAZY(LIB_CAIRO, cairo_select_font_face)
KELMORA_LAZY(LIB_CAIRO, cairo_set_font_size)
KELMORA_LAZY(LIB_CAIRO, cairo_set_line_cap)
KELMORA_LAZY(LIB_CAIRO, cairo_set_line_width)
KELMORA_LAZY(LIB_CAIRO, cairo_set_operator)
KELMORA_LAZY(LIB_CAIRO, cairo_set_source)
KELMORA_LAZY(LIB_CAIRO, cairo_set_source_rgb)
KELMORA_LAZY(LIB_CAIRO, cairo_set_source_rgba)
KELMORA_LAZY(LIB_CAIRO, cairo_set_source_surface)
KELMORA_LAZY(LIB_CAIRO, cairo_show_text)
KELMORA_LAZY(LIB_CAIRO, cairo_stroke)
KELMORA_LAZY(LIB_CAIRO, cairo_surface_destroy)
KELMORA_LAZY(LIB_CAIRO, cairo_surface_flush)
KELMORA_LAZY(LIB_CAIRO, cairo_surface_mark_dirty)
KELMORA_LAZY(LIB_CAIRO, cairo_surface_set_user_data)
KELMORA_LAZY(LIB_CAIRO, cairo_surface_status)
KELMORA_LAZY(LIB_CAIRO, cairo_text_extents)
KELMORA_LAZY(LIB_CAIRO, cairo_translate)

KELMORA_LAZY(LIB_GSTREAMER, gst_bin_add_many)
KELMORA_LAZY(LIB_GSTREAMER, gst_bin_get_by_name)
KELMORA_LAZY(LIB_GSTREAMER, gst_bin_get_type)
KELMORA_LAZY(LIB_GSTREAMER, gst_bin_iterate_recurse)
KELMORA_LAZY(LIB_GSTREAMER, gst_bin_recalculate_latency)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_append_memory)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_fill)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_list_get)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_list_insert)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_list_length)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_list_new_sized)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_map)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_new_allocate)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_new_wrapped_full)
KELMORA_LAZY(LIB_GSTREAMER, gst_buffer_unmap)
KELMORA_LAZY(LIB_GSTREAMER, gst_bus_get_type)
KELMORA_LAZY(LIB_GSTREAMER, gst_bus_pop_filtered)
KELMORA_LAZY(LIB_GSTREAMER, gst_bus_timed_pop_filtered)
KELMORA_LAZY(LIB_GSTREAMER, gst_caps_get_structure)
KELMORA_LAZY(LIB_GSTREAMER, gst_caps_is_empty)
KELMORA_LAZY(LIB_GSTREAMER, gst_caps_new_simple)
KELMORA_LAZY(LIB_GSTREAMER, gst_clock_get_time)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_factory_find)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_factory_make)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_base_time)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_bus)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_clock)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_factory)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_static_pad)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_get_type)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_link_many)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_request_pad_simple)
KELMORA_LAZY(LIB_GSTREAMER, gst_element_set_state)
KELMORA_LAZY(LIB_GSTREAMER, gst_event_new_eos)
KELMORA_LAZY(LIB_GSTREAMER, gst_event_new_flush_start)
KELMORA_LAZY(LIB_GSTREAMER, gst_filename_to_uri)
KELMORA_LAZY(LIB_GSTREAMER, gst_flow_get_name)
KELMORA_LAZY(LIB_GSTREAMER, gst_init)
KELMORA_LAZY(LIB_GSTREAMER, gst_iterator_free)
KELMORA_LAZY(LIB_GSTREAMER, gst_iterator_next)
KELMORA_LAZY(LIB_GSTREAMER, gst_iterator_resync)
KELMORA_LAZY(LIB_GSTREAMER, gst_message_parse_error)
KELMORA_LAZY(LIB_GSTREAMER, gst_memory_new_wrapped)
KELMORA_LAZY(LIB_GSTREAMER, gst_mini_object_copy)
KELMORA_LAZY(LIB_GSTREAMER, gst_mini_object_make_writable)
KELMORA_LAZY(LIB_GSTREAMER, gst_mini_object_ref)
KELMORA_LAZY(LIB_GSTREAMER, gst_mini_object_unref)
KELMORA_LAZY(LIB_GSTREAMER, gst_object_ref)
KELMORA_LAZY(LIB_GSTREAMER, gst_object_ref_sink)
KELMORA_LAZY(LIB_GSTREAMER, gst_object_unref)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_add_probe)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_get_peer)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_get_type)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_has_current_caps)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_is_linked)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_link)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_push)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_remove_probe)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_send_event)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_set_active)
KELMORA_LAZY(LIB_GSTREAMER, gst_pad_stop_task)
KELMORA_LAZY(LIB_GSTREAMER, gst_parse_launch)
KELMORA_LAZY(LIB_GSTREAMER, gst_pipeline_new)
KELMORA_LAZY(LIB_GSTREAMER, gst_promise_get_reply)
KELMORA_LAZY(LIB_GSTREAMER, gst_promise_new_with_change_func)
KELMORA_LAZY(LIB_GSTREAMER, gst_promise_wait)
KELMORA_LAZY(LIB_GSTREAMER, gst_sample_get_buffer)
KELMORA_LAZY(LIB_GSTREAMER, gst_sample_get_caps)
KELMORA_LAZY(LIB_GSTREAMER, gst_structure_get)
KELMORA_LAZY(LIB_GSTREAMER, gst_structure_has_field)
KELMORA_LAZY(LIB_GSTREAMER, gst_structure_set)
KELMORA_LAZY(LIB_GSTREAMER, gst_structure_set_name)
KELMORA_LAZY(LIB_GSTREAMER, gst_task_get_state)
KELMORA_LAZY(LIB_GSTREAMER, gst_task_get_type)
KELMORA_LAZY(LIB_GSTREAMER, gst_uri_get_protocol)
KELMORA_LAZY(LIB_GSTREAMER, gst_uri_is_valid)

KELMORA_LAZY(LIB_GST_APP, gst_app_sink_get_type)
KELMORA_LAZY(LIB_GST_APP, gst_app_sink_is_eos)
KELMORA_LAZY(LIB_GST_APP, gst_app_sink_try_pull_sample)
KELMORA_LAZY(LIB_GST_APP, gst_app_src_end_of_stream)
KELMORA_LAZY(LIB_GST_APP, gst_app_src_get_type)
KELMORA_LAZY(LIB_GST_APP, gst_app_src_push_buffer)
KELMORA_LAZY(LIB_GST_APP, gst_app_src_push_buffer_list)

KELMORA_LAZY(LIB_GST_VIDEO, gst_video_frame_map)
KELMORA_LAZY(LIB_GST_VIDEO, gst_video_frame_unmap)
KELMORA_LAZY(LIB_GST_VIDEO, gst_video_info_from_caps)

KELMORA_LAZY(LIB_GST_SDP, gst_sdp_media_get_caps_from_media)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_media_get_media)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_as_text)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_copy)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_free)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_get_media)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_medias_len)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_new)
KELMORA_LAZY(LIB_GST_SDP, gst_sdp_message_parse_buffer)

KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_buffer_get_first_packet)
KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_buffer_map)
KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_buffer_unmap)
KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_packet_fb_get_type)
KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_packet_get_type)
KELMORA_LAZY(LIB_GST_RTP, gst_rtcp_packet_move_to_next)

KELMORA_LAZY(LIB_GST_WEBRTC, gst_webrtc_session_description_free)
KELMORA_LAZY(LIB_GST_WEBRTC, gst_webrtc_session_description_get_type)
KELMORA_LAZY(LIB_GST_WEBRTC, gst_webrtc_session_description_new)

KELMORA_LAZY(LIB_GOBJECT, g_enum_get_value)
KELMORA_LAZY(LIB_GOBJECT, g_enum_get_value_by_nick)
KELMORA_LAZY(LIB_GOBJECT, g_error_get_type)
KELMORA_LAZY(LIB_GOBJECT, g_object_class_find_property)
KELMORA_LAZY(LIB_GOBJECT, g_object_get)
KELMORA_LAZY(LIB_GOBJECT, g_object_set)
KELMORA_LAZY(LIB_GOBJECT, g_object_unref)
KELMORA_LAZY(LIB_GOBJECT, g_signal_connect_data)
KELMORA_LAZY(LIB_GOBJECT, g_signal_emit_by_name)
KELMORA_LAZY(LIB_GOBJECT, g_type_check_instance_cast)
KELMORA_LAZY(LIB_GOBJECT, g_type_class_ref)
KELMORA_LAZY(LIB_GOBJECT, g_type_class_unref)
KELMORA_LAZY(LIB_GOBJECT, g_type_fundamental)
KELMORA_LAZY(LIB_GOBJECT, g_value_dup_object)
KELMORA_LAZY(LIB_GOBJECT, g_value_reset)
KELMORA_LAZY(LIB_GOBJECT, g_value_unset)

KELMORA_LAZY(LIB_GLIB, g_bytes_get_data)
KELMORA_LAZY(LIB_GLIB, g_bytes_new)
KELMORA_LAZY(LIB_GLIB, g_bytes_unref)
KELMORA_LAZY(LIB_GLIB, g_error_free)
KELMORA_LAZY(LIB_GLIB, g_filename_from_uri)
KELMORA_LAZY(LIB_GLIB, g_free)
KELMORA_LAZY(LIB_GLIB, g_main_context_invoke_full)
KELMORA_LAZY(LIB_GLIB, g_main_context_new)
KELMORA_LAZY(LIB_GLIB, g_main_context_pop_thread_default)
KELMORA_LAZY(LIB_GLIB, g_main_context_push_thread_default)
KELMORA_LAZY(LIB_GLIB, g_main_context_unref)
KELMORA_LAZY(LIB_GLIB, g_main_loop_new)
KELMORA_LAZY(LIB_GLIB, g_main_loop_quit)
KELMORA_LAZY(LIB_GLIB, g_main_loop_run)
KELMORA_LAZY(LIB_GLIB, g_main_loop_unref)
KELMORA_LAZY(LIB_GLIB, g_mutex_lock)
KELMORA_LAZY(LIB_GLIB, g_mutex_unlock)

KELMORA_LAZY(LIB_X264, x264_encoder_close)
KELMORA_LAZY(LIB_X264, x264_encoder_encode)
KELMORA_LAZY(LIB_X264, x264_encoder_headers)
KELMORA_LAZY(LIB_X264, x264_encoder_open)
KELMORA_LAZY(LIB_X264, x264_param_apply_profile)
KELMORA_LAZY(LIB_X264, x264_param_default_preset)
KELMORA_LAZY(LIB_X264, x264_picture_alloc)
KELMORA_LAZY(LIB_X264, x264_picture_clean)

KELMORA_LAZY(LIB_YUV, ABGRToI420)
KELMORA_LAZY(LIB_YUV, ARGBScale)
KELMORA_LAZY(LIB_YUV, ARGBToI420)
KELMORA_LAZY(LIB_YUV, BGRAToI420)
KELMORA_LAZY(LIB_YUV, RGBAToI420)

KELMORA_LAZY(LIB_CRYPTO, CRYPTO_memcmp)
KELMORA_LAZY(LIB_CRYPTO, EVP_Digest)
KELMORA_LAZY(LIB_CRYPTO, EVP_sha256)
KELMORA_LAZY(LIB_CRYPTO, OPENSSL_cleanse)

KELMORA_LAZY(LIB_QRENCODE, QRcode_encodeData)
KELMORA_LAZY(LIB_QRENCODE, QRcode_free)

KELMORA_LAZY(LIB_PLIST, plist_array_get_item)
KELMORA_LAZY(LIB_PLIST, plist_array_get_size)
KELMORA_LAZY(LIB_PLIST, plist_copy)
KELMORA_LAZY(LIB_PLIST, plist_dict_get_item)
KELMORA_LAZY(LIB_PLIST, plist_dict_new_iter)
KELMORA_LAZY(LIB_PLIST, plist_dict_next_item)
KELMORA_LAZY(LIB_PLIST, plist_dict_set_item)
KELMORA_LAZY(LIB_PLIST, plist_free)
KELMORA_LAZY(LIB_PLIST, plist_from_memory)
KELMORA_LAZY(LIB_PLIST, plist_get_bool_val)
KELMORA_LAZY(LIB_PLIST, plist_get_data_ptr)
KELMORA_LAZY(LIB_PLIST, plist_get_node_type)
KELMORA_LAZY(LIB_PLIST, plist_get_real_val)
KELMORA_LAZY(LIB_PLIST, plist_get_string_ptr)
KELMORA_LAZY(LIB_PLIST, plist_get_string_val)
KELMORA_LAZY(LIB_PLIST, plist_get_uint_val)
KELMORA_LAZY(LIB_PLIST, plist_new_bool)
KELMORA_LAZY(LIB_PLIST, plist_new_data)
KELMORA_LAZY(LIB_PLIST, plist_new_dict)
KELMORA_LAZY(LIB_PLIST, plist_new_string)
KELMORA_LAZY(LIB_PLIST, plist_new_uint)
KELMORA_LAZY(LIB_PLIST, plist_to_bin)
KELMORA_LAZY(LIB_PLIST, plist_to_bin_free)
KELMORA_LAZY(LIB_PLIST, plist_to_xml)
KELMORA_LAZY(LIB_PLIST, plist_to_xml_free)

KELMORA_LAZY(LIB_PNG, png_create_info_struct)
KELMORA_LAZY(LIB_PNG, png_create_read_struct)
KELMORA_LAZY(LIB_PNG, png_create_write_struct)
KELMORA_LAZY(LIB_PNG, png_destroy_read_struct)
KELMORA_LAZY(LIB_PNG, png_destroy_write_struct)
KELMORA_LAZY(LIB_PNG, png_error)
KELMORA_LAZY(LIB_PNG, png_get_bit_depth)
KELMORA_LAZY(LIB_PNG, png_get_color_type)
KELMORA_LAZY(LIB_PNG, png_get_image_height)
KELMORA_LAZY(LIB_PNG, png_get_image_width)
KELMORA_LAZY(LIB_PNG, png_get_interlace_type)
KELMORA_LAZY(LIB_PNG, png_get_io_ptr)
KELMORA_LAZY(LIB_PNG, png_get_rowbytes)
KELMORA_LAZY(LIB_PNG, png_get_valid)
KELMORA_LAZY(LIB_PNG, png_image_begin_read_from_memory)
KELMORA_LAZY(LIB_PNG, png_image_finish_read)
KELMORA_LAZY(LIB_PNG, png_image_free)
KELMORA_LAZY(LIB_PNG, png_longjmp)
KELMORA_LAZY(LIB_PNG, png_read_info)
KELMORA_LAZY(LIB_PNG, png_read_row)
KELMORA_LAZY(LIB_PNG, png_read_update_info)
KELMORA_LAZY(LIB_PNG, png_set_IHDR)
KELMORA_LAZY(LIB_PNG, png_set_bgr)
KELMORA_LAZY(LIB_PNG, png_set_filler)
KELMORA_LAZY(LIB_PNG, png_set_longjmp_fn)
KELMORA_LAZY(LIB_PNG, png_set_option)
KELMORA_LAZY(LIB_PNG, png_set_read_fn)
KELMORA_LAZY(LIB_PNG, png_set_sRGB)
KELMORA_LAZY(LIB_PNG, png_set_write_fn)
KELMORA_LAZY(LIB_PNG, png_write_chunk)
KELMORA_LAZY(LIB_PNG, png_write_info)

KELMORA_LAZY(LIB_ZLIB, adler32)
KELMORA_LAZY(LIB_ZLIB, adler32_combine)
KELMORA_LAZY(LIB_ZLIB, deflate)
KELMORA_LAZY(LIB_ZLIB, deflateEnd)
KELMORA_LAZY(LIB_ZLIB, deflateInit2_)
