#!/usr/bin/env python3
# A test-only GIMP 3 extension for the dialog test, so that a layer can be deleted while the
# plug-in's dialog is open, as a user would delete it in the Layers dialog. GIMP starts it with
# itself; it runs beside every other plug-in and polls for the file that the environment
# variable SORVANE_REMOVE_TRIGGER names. When the file appears, holding "IMAGE LAYER", it
# removes that layer and writes the file's name with ".done" appended.
import os
import sys

import gi

gi.require_version("Gimp", "3.0")
from gi.repository import Gimp  # noqa: E402

NAME = "extension-sorvane-test-remove"


class RemoveLater(Gimp.PlugIn):
    def do_query_procedures(self):
        return [NAME]

    def do_create_procedure(self, name):
        # A persistent procedure without arguments: GIMP starts it when it starts.
        procedure = Gimp.Procedure.new(self, name, Gimp.PDBProcType.PERSISTENT, self.run, None)
        procedure.set_documentation("Removes a layer when a file appears", "Test helper", name)
        procedure.set_attribution("Sorvane developers", "Sorvane developers", "2013")
        return procedure

    def run(self, procedure, config, data):
        trigger = os.environ.get("SORVANE_REMOVE_TRIGGER")
        procedure.persistent_ready()  # GIMP goes on starting from here
        while True:  # GIMP's quit message ends the process from inside persistent_process
            self.persistent_process(100)
            if trigger and os.path.exists(trigger):
                with open(trigger) as f:
                    image_id, layer_id = (int(v) for v in f.read().split())
                image = Gimp.Image.get_by_id(image_id)
                layer = Gimp.Layer.get_by_id(layer_id)
                if image is not None and layer is not None:
                    image.remove_layer(layer)
                os.remove(trigger)
                with open(trigger + ".done", "w"):
                    pass


Gimp.main(RemoveLater.__gtype__, sys.argv)
