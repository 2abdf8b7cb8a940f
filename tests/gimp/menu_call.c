// A test-only GIMP 2.10 plug-in that calls a procedure the way a menu entry does: with only
// "run-mode", "image" and "drawable" (only the first two when the third argument is not a
// DRAWABLE), whatever further arguments the procedure declares. A
// script cannot make that call (Script-Fu insists on every argument), so the dialog tests go
// through this one to open a dialog as the menu opens it.
#include <libgimp/gimp.h>

static void query(void) {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, "run-mode", "Run mode of the call made"},
      {GIMP_PDB_IMAGE, "image", "Image"},
      {GIMP_PDB_DRAWABLE, "drawable", "Drawable"},
      {GIMP_PDB_STRING, "procedure", "Procedure to call with these three arguments"},
  };
  gimp_install_procedure("plug-in-sorvane-test-menu-call", "Calls a procedure as a menu does",
                         "Test helper", "Sorvane developers", "Sorvane developers", "2013", NULL,
                         NULL, GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, NULL);
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals) {
  static GimpParam values[2];
  static gchar* text = NULL;
  (void)name;
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  if (nparams < 4) return;
  GimpParam call[3];
  call[0].type = GIMP_PDB_INT32;
  call[0].data.d_int32 = param[0].data.d_int32;
  call[1].type = GIMP_PDB_IMAGE;
  call[1].data.d_image = param[1].data.d_image;
  call[2].type = GIMP_PDB_DRAWABLE;
  call[2].data.d_drawable = param[2].data.d_drawable;
  // GIMP's menus fill in the active drawable only where the third argument is a DRAWABLE (a
  // LAYER is another type to them); a procedure with a LAYER there gets run-mode and image.
  GimpPDBArgType third = GIMP_PDB_DRAWABLE;
  gchar* third_name = NULL;
  gchar* third_text = NULL;
  if (gimp_procedural_db_proc_arg(param[3].data.d_string, 2, &third, &third_name, &third_text)) {
    g_free(third_name);
    g_free(third_text);
  }
  gint n = 0;
  GimpParam* answer =
      gimp_run_procedure2(param[3].data.d_string, &n, third == GIMP_PDB_DRAWABLE ? 3 : 2, call);
  if (n >= 1) values[0].data.d_status = answer[0].data.d_status;
  // The callee's message, for the test to show.
  if (n >= 2 && answer[1].type == GIMP_PDB_STRING) {
    g_free(text);
    text = g_strdup(answer[1].data.d_string);
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = text;
    *nreturn_vals = 2;
  }
  gimp_destroy_params(answer, n);
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
