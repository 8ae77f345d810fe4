/* A GStreamer plugin for the e2e tests whose loading waits (at most 60 s) until the file named by
 * KELMORA_TEST_GST_PLUGIN_GATE exists: a service whose GStreamer scans it is still initialising
 * GStreamer for as long as a test chooses. */
#include <gst/gst.h>
#include <unistd.h>

#define PACKAGE "kelmoraheld"

static gboolean plugin_init(GstPlugin* plugin) {
  (void)plugin;
  const char* gate = g_getenv("KELMORA_TEST_GST_PLUGIN_GATE");
  for (int i = 0; gate && i < 600 && access(gate, F_OK) != 0; ++i) g_usleep(100 * 1000);
  return TRUE;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelmoraheld, "Loads once a gate file exists", plugin_init, "1.0",
                  "LGPL", "kelmora-tests", "local")
