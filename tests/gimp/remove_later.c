// A test-only GIMP 2.10 extension for the dialog test: "test-sorvane-remove-later" (run-mode,
// image, layer, path) returns at once and keeps running; once the file PATH exists it removes
// LAYER from IMAGE and writes PATH.done. So a layer can be deleted while the plug-in's dialog
// is open, as a user would delete it in the Layers dialog.
#include <libgimp/gimp.h>
#include <stdio.h>

static void query(void) {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, "run-mode", "Run mode"},
      {GIMP_PDB_IMAGE, "image", "Image"},
      {GIMP_PDB_LAYER, "layer", "Layer to remove"},
      {GIMP_PDB_STRING, "path", "File whose appearance triggers the removal"},
  };
  gimp_install_procedure("test-sorvane-remove-later", "Removes a layer once a file appears",
                         "Test helper", "Sorvane developers", "Sorvane developers", "2013", NULL,
                         "", GIMP_EXTENSION, G_N_ELEMENTS(args), 0, args, NULL);
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals) {
  static GimpParam values[1];
  (void)name;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = nparams == 4 ? GIMP_PDB_SUCCESS : GIMP_PDB_CALLING_ERROR;
  *nreturn_vals = 1;
  *return_vals = values;
  if (nparams != 4) return;
  const gint32 image = param[1].data.d_image;
  const gint32 layer = param[2].data.d_layer;
  gchar* path = g_strdup(param[3].data.d_string);
  gimp_extension_ack();  // the caller goes on from here
  for (int i = 0; i < 3000 && !g_file_test(path, G_FILE_TEST_EXISTS); ++i) g_usleep(100000);
  if (g_file_test(path, G_FILE_TEST_EXISTS)) {
    gimp_image_remove_layer(image, layer);
    gchar* done = g_strconcat(path, ".done", NULL);
    g_file_set_contents(done, "", 0, NULL);
    g_free(done);
  }
  g_free(path);
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
