// A test-only GIMP 2.10 extension for the dialog test, so that a layer can be deleted while the
// plug-in's dialog is open, as a user would delete it in the Layers dialog. GIMP starts it with
// itself; it runs beside every other plug-in and polls for the file that the environment
// variable SORVANE_REMOVE_TRIGGER names. When the file appears, holding "IMAGE LAYER", it
// removes that layer and writes the file's name with ".done" appended.
#include <glib/gstdio.h>
#include <libgimp/gimp.h>
#include <stdio.h>

// GIMP starts an extension without arguments when it starts.
static void query(void) {
  gimp_install_procedure("extension-sorvane-test-remove", "Removes a layer when a file appears",
                         "Test helper", "Sorvane developers", "Sorvane developers", "2013", NULL,
                         NULL, GIMP_EXTENSION, 0, 0, NULL, NULL);
}

static void remove_when_asked(const gchar* trigger) {
  gchar* text = NULL;
  if (!g_file_get_contents(trigger, &text, NULL, NULL)) return;
  gint image = -1, layer = -1;
  if (sscanf(text, "%d %d", &image, &layer) == 2 && gimp_image_is_valid(image)) {
    gimp_image_remove_layer(image, layer);
  }
  g_free(text);
  g_remove(trigger);
  gchar* done = g_strconcat(trigger, ".done", NULL);
  g_file_set_contents(done, "", 0, NULL);
  g_free(done);
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals) {
  static GimpParam values[1];
  (void)name;
  (void)nparams;
  (void)param;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  *nreturn_vals = 1;
  *return_vals = values;
  const gchar* trigger = g_getenv("SORVANE_REMOVE_TRIGGER");
  gimp_extension_ack();
  // GIMP's quit message ends the process from inside gimp_extension_process.
  for (;;) {
    gimp_extension_process(100);
    if (trigger != NULL && g_file_test(trigger, G_FILE_TEST_EXISTS)) remove_when_asked(trigger);
  }
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
