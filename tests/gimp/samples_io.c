// A test-only GIMP 2.10 plug-in for the depth test: copies a drawable's samples, in the
// drawable's own format, to a file (mode 0) or from a file into the drawable (mode 1), so that
// a script can put exact 16-bit and float samples into layers and read them back.
#include <libgimp/gimp.h>
#include <stdio.h>

static void query(void) {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, "run-mode", "Run mode"},
      {GIMP_PDB_DRAWABLE, "drawable", "The drawable"},
      {GIMP_PDB_INT32, "mode", "0: drawable to file, 1: file to drawable"},
      {GIMP_PDB_STRING, "file", "The file of samples"},
  };
  gimp_install_procedure("plug-in-sorvane-test-samples", "Copies a drawable's samples",
                         "Test helper", "Sorvane developers", "Sorvane developers", "2013", NULL,
                         "*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, NULL);
}

static gboolean copy_samples(gint32 drawable, gint mode, const gchar* file) {
  const Babl* format = gimp_drawable_get_format(drawable);
  const GeglRectangle rect = {0, 0, gimp_drawable_width(drawable), gimp_drawable_height(drawable)};
  const gsize bytes =
      (gsize)rect.width * rect.height * (gsize)babl_format_get_bytes_per_pixel(format);
  gboolean ok = FALSE;
  if (mode == 0) {
    gchar* data = g_malloc(bytes);
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    gegl_buffer_get(buffer, &rect, 1.0, format, data, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    ok = g_file_set_contents(file, data, (gssize)bytes, NULL);
    g_free(data);
  } else {
    gchar* data = NULL;
    gsize length = 0;
    if (g_file_get_contents(file, &data, &length, NULL) && length == bytes) {
      GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
      gegl_buffer_set(buffer, &rect, 0, format, data, GEGL_AUTO_ROWSTRIDE);
      gegl_buffer_flush(buffer);
      g_object_unref(buffer);
      gimp_drawable_update(drawable, 0, 0, rect.width, rect.height);
      ok = TRUE;
    }
    g_free(data);
  }
  return ok;
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
                GimpParam** return_vals) {
  static GimpParam values[1];
  (void)name;
  gegl_init(NULL, NULL);
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status =
      nparams == 4 &&
              copy_samples(param[1].data.d_drawable, param[2].data.d_int32, param[3].data.d_string)
          ? GIMP_PDB_SUCCESS
          : GIMP_PDB_EXECUTION_ERROR;
  *nreturn_vals = 1;
  *return_vals = values;
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
