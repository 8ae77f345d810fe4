/* The native layer's C interface. Texts are NUL-terminated UTF-8; returned texts and bytes
 * are owned by the caller and released with the matching free function. */
#ifndef ZRP_NATIVE_H
#define ZRP_NATIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the shared application object (never shown in the Dock, never activated).
 * Main thread only, once, before any other native call. */
void zrp_native_initialize_app(void);

/* Runs the main run loop for `seconds` (0 or less: 0.01 s). Main thread only. */
void zrp_native_run_main_loop_slice(double seconds);

#ifdef __cplusplus
}
#endif

#endif /* ZRP_NATIVE_H */
