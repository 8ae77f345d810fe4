/* The native layer's C interface: plain C types, records and opaque handles, for C11 and C++.
 *
 * Texts in: NUL-terminated UTF-8. NULL, or a text that is not valid UTF-8, reads as the empty
 * text. The interface never keeps a text argument after it returns.
 *
 * Texts out: newly allocated NUL-terminated UTF-8, owned by the caller, released with
 * zrp_native_free_string. JSON results are compact, with keys in the order they were written.
 *
 * Byte ranges out (zrp_native_bytes): a newly allocated copy owned by the caller, released with
 * zrp_native_free_bytes; {NULL, 0} on failure and for an empty result (the latter with no error).
 *
 * Errors: every fallible function takes `char **error` last. It may be NULL. On failure a non-NULL
 * `error` receives a newly allocated text (the native error's description, or
 * "Unknown native error."); on success nothing is stored. Set *error to NULL before the call and
 * release a non-NULL text with zrp_native_free_string.
 *
 * Handles: a create function returns one reference owned by the caller; the matching destroy
 * function stops the object, drops that reference and ignores NULL. Every function that takes a
 * handle tests it for NULL: a NULL handle has no effect and gives false, 0, NULL or "{}", and the
 * error text "Unknown native error." (input handles: "Native input handle is null."). */
#ifndef ZRP_NATIVE_H
#define ZRP_NATIVE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ---------------------------------------------------------------------------- */

/* A byte copy owned by the receiver. `data` is NULL (and `length` 0) when there is none. */
typedef struct zrp_native_bytes {
  uint8_t *data;
  size_t length;
} zrp_native_bytes;

/* Bytes lent without copying. `owner` keeps them alive and was retained once for the receiver,
 * who drops it with zrp_native_release_shared_bytes. All three fields are NULL/0 when empty. */
typedef struct zrp_native_shared_bytes {
  const uint8_t *data;
  size_t length;
  void *owner;
} zrp_native_shared_bytes;

/* One encoded H.264 frame, valid for the length of one callback.
 * The receiver copies what it needs (`codec` dies with the record) and releases `decoder_config`
 * and `sample` exactly once each, also when `data` is NULL but `owner` is set. */
typedef struct zrp_native_frame {
  uint64_t sequence;                      /* 1 for the producer's first frame, then +1 */
  uint64_t pts_us;                        /* presentation time in µs; 0 when unknown */
  bool is_keyframe;                       /* a sync (IDR) frame */
  int32_t width;                          /* encoded picture size in pixels */
  int32_t height;
  const char *codec;                      /* "avc1.PPCCLL" on key frames that carry it, else NULL */
  zrp_native_shared_bytes decoder_config; /* avcC record; key frames only, else empty */
  zrp_native_shared_bytes sample;         /* length-prefixed NAL units; never empty */
} zrp_native_frame;

/* Receives every encoded frame on the producer's serial queue, one at a time, together with
 * the user pointer it was registered with. */
typedef void (*zrp_native_frame_callback)(const zrp_native_frame *frame, void *user_data);

/* Told once, on the producer's serial queue, that a streaming session's display went away for
 * good (the simulator stopped running), with the user pointer it was registered with. */
typedef void (*zrp_native_session_end_callback)(void *user_data);

/* Opaque handles. */
typedef struct zrp_native_session zrp_native_session;
typedef struct zrp_native_input zrp_native_input;
typedef struct zrp_native_h264_encoder zrp_native_h264_encoder;

/* ---- Release functions (any thread) ----------------------------------------------------- */

/* Frees a text returned by the interface or stored through an error out-parameter; NULL ignored. */
void zrp_native_free_string(char *text);
/* Whether `error`, a text stored through an error out-parameter and not yet freed, reports that
 * CoreSimulator changed under the running process. Only an error CoreSimulator itself reported
 * counts, never a text that merely holds the words (it may echo a caller's input). The answer
 * is given once: asking forgets it. NULL gives false. */
bool zrp_native_error_is_core_simulator_mismatch(const char *error);

/* Frees the `data` of a zrp_native_bytes; NULL ignored; `length` is not used. */
void zrp_native_free_bytes(uint8_t *data, size_t length);

/* Drops the reference held in `bytes.owner`; a NULL owner is ignored whatever `data` holds. */
void zrp_native_release_shared_bytes(zrp_native_shared_bytes bytes);

/* ---- Application object and main run loop (process main thread only) ------------------- */

/* Creates the shared application object (never shown in the Dock, never activated).
 * Main thread only, once, before any other native call. */
void zrp_native_initialize_app(void);

/* Runs the main run loop for `seconds` (0 or less: 0.01 s). Main thread only. */
void zrp_native_run_main_loop_slice(double seconds);

/* ---- Simulators ---------------------------------------------------------------------------- */

/* JSON text {"simulators": [...]}: every simulator, booted ones first. */
char *zrp_native_list_simulators(char **error);

/* From now on, a simulator list read within `window_ms` of the last one answers with that one
 * (one command of the command line reads it once); 0, the default, reads it every time. */
void zrp_native_reuse_simulator_list(uint32_t window_ms);

/* Shuts the simulator down; one that is not booted counts as shut down. */
bool zrp_native_shutdown_simulator(const char *udid, char **error);

/* Erases the simulator's contents and settings. */
bool zrp_native_erase_simulator(const char *udid, char **error);

/* Installs an `.app` bundle or `.ipa` archive (by the path's extension) on the simulator. */
bool zrp_native_install_app(const char *udid, const char *path, char **error);

/* Removes the app with the bundle identifier from the simulator. */
bool zrp_native_uninstall_app(const char *udid, const char *bundle_id, char **error);

/* Opens the URL in the simulator (90 s at most). */
bool zrp_native_open_url(const char *udid, const char *url, char **error);

/* Launches the installed app with the bundle identifier (120 s at most). */
bool zrp_native_launch_bundle(const char *udid, const char *bundle_id, char **error);

/* Stops the app with the bundle identifier when it runs and empties its data container. */
bool zrp_native_clear_app_data(const char *udid, const char *bundle_id, char **error);

/* Stops the app with the bundle identifier when it runs, then launches it (120 s at most). */
bool zrp_native_relaunch_bundle(const char *udid, const char *bundle_id, char **error);

/* Switches the simulator between the dark and the light appearance. */
bool zrp_native_toggle_appearance(const char *udid, char **error);

/* Writes the text to the simulator's pasteboard, exactly as given. */
bool zrp_native_set_pasteboard_text(const char *udid, const char *text, char **error);

/* The simulator's pasteboard text (plain text, not JSON), unchanged. */
char *zrp_native_get_pasteboard_text(const char *udid, char **error);

/* JSON text {"entries": [...]}: the newest `limit` (0: all) log entries of the last `seconds`
 * (1 to 1800, rounded up), oldest first. */
char *zrp_native_recent_logs(const char *udid, double seconds, uint64_t limit, char **error);
/* ---- Capture ------------------------------------------------------------------------------ */

/* A PNG of the simulator's screen ("simctl io UDID screenshot"); with `include_bezel`, drawn
 * inside the device's chrome. */
zrp_native_bytes zrp_native_screenshot_png(const char *udid, bool include_bezel, char **error);
/* An H.264 MP4 of `duration_seconds` (finite, above 0) of the simulator's screen. */
zrp_native_bytes zrp_native_screen_recording_mp4(const char *udid, double duration_seconds, char **error);
/* Starts an open-ended recording (one per simulator): its identifier (plain text). */
char *zrp_native_start_screen_recording(const char *udid, char **error);
/* Stops the recording with that identifier (blanks around it ignored) and returns its MP4. */
zrp_native_bytes zrp_native_stop_screen_recording(const char *recording_id, char **error);
/* The UDID of the running recording with that identifier (blanks around it ignored), or NULL
 * when none runs under it. */
char *zrp_native_screen_recording_udid(const char *recording_id);
/* Ends every open-ended recording still running (for the caller's shutdown): each recorder is
 * killed and reaped and its file removed, nothing is returned. */
void zrp_native_abandon_screen_recordings(void);

/* Boots the simulator through CoreSimulator; one that is booted already counts as booted. */
bool zrp_native_boot_simulator(const char *udid, char **error);

/* The accessibility tree of a booted simulator as JSON {"roots", "source": "native-ax"}, from
 * the element under (x, y) when has_point, else from the app in front; cut at max_depth (at
 * most 80); interactive_only keeps the elements a user can act on. Runs on the simulator's own
 * accessibility thread; callers on other threads wait for it, at most 8 s. */
char *zrp_native_accessibility_snapshot(const char *udid, bool has_point, double x, double y, uint64_t max_depth,
                                        bool interactive_only, char **error);
/* The same within limit_ms (at most 8000): past it the snapshot fails with "Native accessibility
 * snapshot timed out after {limit_ms}ms.", its wait for its turn included. */
char *zrp_native_accessibility_snapshot_within(const char *udid, bool has_point, double x, double y,
                                               uint64_t max_depth, bool interactive_only, uint64_t limit_ms,
                                               char **error);

/* ---- Device chrome ------------------------------------------------------------------------ */
/* Each names the simulator by UDID and draws from its device type's chrome resources. */

/* JSON text of the device chrome profile (18 keys: sizes, screen and content rects, radius,
 * screen mask flag, buttons). */
char *zrp_native_get_chrome_profile(const char *udid, char **error);
/* PNG of the chrome image at 3 pixels per unit, with or without the hardware buttons. */
zrp_native_bytes zrp_native_render_chrome_png(const char *udid, bool include_buttons, char **error);
/* PNG of one button image at 3 pixels per unit; `pressed` takes its pressed image when it has one. */
zrp_native_bytes zrp_native_render_chrome_button_png(const char *udid, const char *button_name, bool pressed,
                                                     char **error);
/* PNG of the screen-mask page at 1 pixel per unit. */
zrp_native_bytes zrp_native_render_screen_mask_png(const char *udid, char **error);

/* JSON text {"deviceTypes": [...], "runtimes": [...]}: what simulators can be created. */
char *zrp_native_simulator_creation_options(char **error);

/* Creates a simulator and, when a watch name and device type are given, a watch paired with it:
 * JSON text {"udid"} or {"udid", "pairedWatchUDID"}. `runtime_identifier` and the three watch
 * texts may be NULL (absent). */
char *zrp_native_create_simulator(const char *name, const char *device_type_identifier,
                                  const char *runtime_identifier, const char *paired_watch_name,
                                  const char *paired_watch_device_type_identifier,
                                  const char *paired_watch_runtime_identifier, char **error);

/* ---- One-shot input ----------------------------------------------------------------------
 * Each call attaches an input bridge to the simulator `udid`, sends one input, disconnects.
 * Touch phases: "began", "moved", "ended", "cancelled" (any letter case); x and y are
 * normalised to 0..1. */

bool zrp_native_send_touch(const char *udid, const char *phase, double x, double y, char **error);
bool zrp_native_send_key(const char *udid, uint16_t usage, uint32_t modifiers, char **error);
bool zrp_native_press_home(const char *udid, char **error);
bool zrp_native_open_app_switcher(const char *udid, char **error);
bool zrp_native_press_button(const char *udid, const char *button, uint32_t duration_ms, char **error);
/* `usage_page` and `usage` are passed on only when `has_usage` is true. */
bool zrp_native_send_button(const char *udid, const char *button, bool pressed, bool has_usage,
                            uint32_t usage_page, uint32_t usage, char **error);
bool zrp_native_rotate_crown(const char *udid, double delta, char **error);
bool zrp_native_rotate_right(const char *udid, char **error);
bool zrp_native_rotate_left(const char *udid, char **error);

/* ---- Persistent input handle --------------------------------------------------------------
 * An input bridge attached to one simulator (without its display) until destroyed. */

zrp_native_input *zrp_native_input_create(const char *udid, char **error);
void zrp_native_input_destroy(zrp_native_input *input);
/* Stores the display size in pixels through the non-NULL pointers; true when both are > 0.
 * A NULL handle gives false and writes nothing. */
bool zrp_native_input_display_size(zrp_native_input *input, double *width, double *height);
bool zrp_native_input_send_touch(zrp_native_input *input, const char *phase, double x, double y,
                                 char **error);
bool zrp_native_input_send_edge_touch(zrp_native_input *input, const char *phase, uint32_t edge,
                                      double x, double y, char **error);
bool zrp_native_input_send_multitouch(zrp_native_input *input, const char *phase, double x1,
                                      double y1, double x2, double y2, char **error);
bool zrp_native_input_send_key(zrp_native_input *input, uint16_t usage, uint32_t modifiers,
                               char **error);
bool zrp_native_input_send_key_event(zrp_native_input *input, uint16_t usage, bool down,
                                     char **error);

/* ---- Streaming session --------------------------------------------------------------------
 * Display attachment, H.264 encoding, frame delivery and input over one attachment. */

zrp_native_session *zrp_native_session_create(const char *udid, char **error);
void zrp_native_session_destroy(zrp_native_session *session);
/* Blocks until the display is ready and a first frame is encoded. */
bool zrp_native_session_start(zrp_native_session *session, char **error);
void zrp_native_session_request_refresh(zrp_native_session *session);
void zrp_native_session_request_keyframe(zrp_native_session *session);
void zrp_native_session_reconfigure_video_encoder(zrp_native_session *session);
void zrp_native_session_set_client_foreground(zrp_native_session *session, bool foreground);
/* JSON text; "{}" when the encoder reports nothing. */
char *zrp_native_session_video_encoder_stats(zrp_native_session *session);
/* 0 to 3. */
uint32_t zrp_native_session_rotation_quarter_turns(zrp_native_session *session);
bool zrp_native_session_send_touch(zrp_native_session *session, const char *phase, double x,
                                   double y, char **error);
bool zrp_native_session_send_edge_touch(zrp_native_session *session, const char *phase,
                                        uint32_t edge, double x, double y, char **error);
bool zrp_native_session_send_multitouch(zrp_native_session *session, const char *phase, double x1,
                                        double y1, double x2, double y2, char **error);
bool zrp_native_session_send_key(zrp_native_session *session, uint16_t usage, uint32_t modifiers,
                                 char **error);
bool zrp_native_session_press_home(zrp_native_session *session, char **error);
bool zrp_native_session_press_button(zrp_native_session *session, const char *button,
                                     uint32_t duration_ms, char **error);
bool zrp_native_session_send_button(zrp_native_session *session, const char *button, bool pressed,
                                    bool has_usage, uint32_t usage_page, uint32_t usage,
                                    char **error);
bool zrp_native_session_rotate_crown(zrp_native_session *session, double delta, char **error);
bool zrp_native_session_open_app_switcher(zrp_native_session *session, char **error);
bool zrp_native_session_rotate_right(zrp_native_session *session, char **error);
bool zrp_native_session_rotate_left(zrp_native_session *session, char **error);
/* Replaces the frame callback (NULL stops delivery). Once this returns, the previous callback
 * is never called again. */
void zrp_native_session_set_frame_callback(zrp_native_session *session,
                                           zrp_native_frame_callback callback, void *user_data);
/* Replaces the end callback (NULL removes it). A session whose display has already gone calls
 * the new callback soon after. Once this returns, the previous callback is never called again. */
void zrp_native_session_set_end_callback(zrp_native_session *session,
                                         zrp_native_session_end_callback callback, void *user_data);

/* ---- Raw-frame encoder --------------------------------------------------------------------
 * Turns BGRA pictures into H.264 frames delivered to `callback` on a queue of the encoder. */

zrp_native_h264_encoder *zrp_native_h264_encoder_create(zrp_native_frame_callback callback,
                                                        void *user_data, char **error);
void zrp_native_h264_encoder_destroy(zrp_native_h264_encoder *encoder);
/* Copies the picture before returning; `timestamp` is not read (the encoder stamps frames). */
bool zrp_native_h264_encoder_encode_bgra(zrp_native_h264_encoder *encoder, const uint8_t *bytes,
                                         uint64_t length, uint32_t width, uint32_t height,
                                         uint64_t timestamp, char **error);
void zrp_native_h264_encoder_request_keyframe(zrp_native_h264_encoder *encoder);

#ifdef __cplusplus
}
#endif

#endif /* ZRP_NATIVE_H */
