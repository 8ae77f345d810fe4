#pragma once
/* The camera feeder: one process-wide feed that writes frames of a source (placeholder, image,
 * video or webcam) into a camera segment. Text in is NUL-terminated UTF-8 (NULL counts as
 * empty); returned texts and error texts are newly allocated and released with
 * zrp_native_free_string. An error out-parameter may be NULL. */
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* {"webcams": [{"id", "name", "position"}, ...]}; never fails. */
char *kelmora_camera_list_webcams_json(char **error);
/* Ends any feed of the process, creates the segment `shm_name` and starts the source. */
bool kelmora_camera_start(const char *udid, const char *shm_name, const char *kind, const char *argument,
                          const char *mirror, char **error);
/* The status JSON of the feed of `udid` (or of any feed when either UDID is empty). */
char *kelmora_camera_status(const char *udid, char **error);
/* Changes mirror mode and source (an empty word keeps either) and returns the status JSON. */
char *kelmora_camera_switch(const char *udid, const char *kind, const char *argument, const char *mirror, char **error);
/* Ends the feed when the UDIDs match (or either is empty); always true. */
bool kelmora_camera_stop(const char *udid, char **error);

#ifdef __cplusplus
}
#endif
