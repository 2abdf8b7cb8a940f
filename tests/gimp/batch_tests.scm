; The plug-in inside a real GIMP 2.10, non-interactively: registration, result layers, refusals
; and high bit depth. Writes PASS/FAIL lines, CASE lines (a blend whose exported layers the
; harness compares with sorvane-blend) and SAME lines (two exports that must be equal) to
; OUT/results.txt, and DONE at the very end.

; Every start of a file plug-in costs about half a second, so each set of files is loaded once
; and each case works on a duplicate; each file's layer is exported once, as FILE-layer.png.
(define loaded '())

(define (load-image files)
  (let ((known (assoc files loaded)))
    (if known
        (car (gimp-image-duplicate (cdr known)))
        (let ((base (load-files files)))
          (set! loaded (cons (cons files base) loaded))
          (for-each (lambda (layer file)
                      (if (not (member file exported))
                          (begin
                            (export layer (layer-file file))
                            (set! exported (cons file exported)))))
                    (layers-of base) files)
          (load-image files)))))

(define exported '())

(define (layer-file file) (string-append file "-layer.png"))

(define (forget-loaded)
  (for-each (lambda (entry) (gimp-image-delete (cdr entry))) loaded)
  (set! loaded '()))

(define (select img x y w h) (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h))

; --------------------------------------------------------------------------------------------
; Registration, as GIMP's procedure database gives it back.

(define (expect-args procedure args)
  (let loop ((i 0) (args args))
    (if (pair? args)
        (begin
          (expect (string-append procedure ": argument " (number->string i))
                  (gimp-procedural-db-proc-arg procedure i) (car args))
          (loop (+ i 1) (cdr args))))))

(define (registration)
  (expect "plug-in-sorvane-blend: info"
          (gimp-procedural-db-proc-info "plug-in-sorvane-blend")
          (list "Implements a sorvane technique" "Implements a sorvane technique...<write more>"
                "Sorvane developers" "Sorvane developers" "2013" PLUGIN 3 0))
  (expect-args "plug-in-sorvane-blend"
               (list (list PDB-INT32 "run-mode" "Run mode")
                     (list PDB-IMAGE "image" "Input image")
                     (list PDB-DRAWABLE "drawable" "Input drawable")))
  (expect "plug-in-sorvane-blend-layers: info"
          (gimp-procedural-db-proc-info "plug-in-sorvane-blend-layers")
          (list "Blends two given layers through a mask layer"
                (string-append
                 "Blends image-1 and image-2 through mask by Laplacian-pyramid blending inside "
                 "image-1's selection bounds, and adds the result as a new top layer \"Blended\" "
                 "of image-1's type, size and offsets, as one undo step. The three must be "
                 "different layers of image whose selection bounds lie on the same canvas pixels "
                 "(each layer's bounds plus its offsets), of image-1's type; otherwise the call "
                 "fails with the reason.")
                "Sorvane developers" "Sorvane developers" "2013" PLUGIN 5 0))
  (expect-args "plug-in-sorvane-blend-layers"
               (list (list PDB-INT32 "run-mode" "Run mode (no mode shows a dialog)")
                     (list PDB-IMAGE "image" "Image holding the three layers")
                     (list PDB-DRAWABLE "image-1"
                           (string-append "Layer that the result follows where the mask is "
                                          "white; its selection bounds are the blended rectangle"))
                     (list PDB-DRAWABLE "image-2"
                           (string-append "Layer that the result follows where the mask is "
                                          "black; same selection bounds and type as image-1"))
                     (list PDB-DRAWABLE "mask"
                           (string-append "Mask layer, each channel weighting the same channel "
                                          "of image-1 against image-2; same selection bounds "
                                          "and type as image-1"))))
  ; The widened procedure: the same five, then levels and mask mode.
  (let ((info (gimp-procedural-db-proc-info "plug-in-sorvane-blend-layers2")))
    (expect "plug-in-sorvane-blend-layers2: blurb" (car info)
            "Blends two given layers through a mask layer, with a level count and a mask mode")
    (expect "plug-in-sorvane-blend-layers2: counts" (list-tail info 5) (list PLUGIN 7 0)))
  (let loop ((i 0) (names '("run-mode" "image" "image-1" "image-2" "mask" "levels" "mask-mode")))
    (if (pair? names)
        (begin
          (expect (string-append "plug-in-sorvane-blend-layers2: argument " (number->string i))
                  (cadr (gimp-procedural-db-proc-arg "plug-in-sorvane-blend-layers2" i))
                  (car names))
          (loop (+ i 1) (cdr names)))))
  (expect "plug-in-sorvane-blend-layers2: levels is an integer"
          (car (gimp-procedural-db-proc-arg "plug-in-sorvane-blend-layers2" 5)) PDB-INT32))

; --------------------------------------------------------------------------------------------
; Blends whose result layer is checked here and whose pixels the harness compares.

; PREPARE gets the image and its layers; RUN blends and returns the three layers it used, in
; the order image 1, image 2, mask, followed by the levels and mask mode when it gave them. RESULT is "same" when the result layer has image 1's type,
; "opaque" or "faded" when it has the type's alpha variant (an RGB or grey image under a
; selection that leaves pixels unwritten), opaque inside the rectangle or fading out there.
(define (pixel-case name result files prepare run)
  (let ((img (load-image files)))
    (prepare img (layers-of img))
    (let* ((before (layers-of img))
           (used (run img before))
           (l1 (car used))
           (bounds (cdr (gimp-drawable-mask-bounds l1)))
           (x1 (list-ref bounds 0))
           (y1 (list-ref bounds 1))
           (w (- (list-ref bounds 2) x1))
           (h (- (list-ref bounds 3) y1))
           (after (layers-of img))
           (blended (car after))
           (label (lambda (what) (string-append name ": " what)))
           (source (lambda (layer) (layer-file (list-ref files (index-of layer before)))))
           ; Where image 1's rectangle lies in LAYER's own coordinates.
           (corner (lambda (layer)
                     (let ((o1 (gimp-drawable-offsets l1)) (o (gimp-drawable-offsets layer)))
                       (list (+ x1 (- (car o1) (car o))) (+ y1 (- (cadr o1) (cadr o)))))))
           (type1 (car (gimp-drawable-type l1))))
      (expect (label "one new layer, at position 0") (cdr after) before)
      (expect (label "name") (gimp-item-get-name blended) '("Blended"))
      (expect (label (string-append "type, " result)) (gimp-drawable-type blended)
              (list (cond ((equal? result "same") type1)
                          ((= type1 RGB-IMAGE) RGBA-IMAGE)
                          (else GRAYA-IMAGE))))
      (expect (label "opacity") (gimp-layer-get-opacity blended) '(100.0))
      (expect (label "mode") (gimp-layer-get-mode blended) (list LAYER-MODE-NORMAL-LEGACY))
      (expect (label "whole size of image 1")
              (list (car (gimp-drawable-width blended)) (car (gimp-drawable-height blended)))
              (list (car (gimp-drawable-width l1)) (car (gimp-drawable-height l1))))
      (expect (label "offsets of image 1") (gimp-drawable-offsets blended)
              (gimp-drawable-offsets l1))
      (export blended (string-append name "-blended.png"))
      (let ((c2 (corner (cadr used))) (cm (corner (caddr used))))
        (say "CASE " name " " result " " x1 " " y1 " " w " " h " " (source l1) " "
             (source (cadr used)) " " (source (caddr used)) " " (car c2) " " (cadr c2) " "
             (car cm) " " (cadr cm)
             (if (> (length used) 3)
                 (string-append " " (number->string (list-ref used 3)) " "
                                (number->string (list-ref used 4)))
                 ""))))
    (gimp-image-delete img)))

(define (index-of item items)
  (let loop ((i 0) (items items))
    (if (equal? (car items) item) i (loop (+ i 1) (cdr items)))))

(define (no-preparation img layers) #t)

(define (selecting x y w h) (lambda (img layers) (select img x y w h)))

; The menu procedure on the first three layers, with the INDEX-th layer as the drawable argument
; (which plays no part).
(define (blend-first-three index)
  (lambda (img layers)
    (plug-in-sorvane-blend RUN-NONINTERACTIVE img (list-ref layers index))
    (list (car layers) (cadr layers) (caddr layers))))

; The script procedure on the layers at these positions; an interactive run mode, which must not
; open a dialog (there is no display to open one on).
(define (blend-given i1 i2 i3)
  (lambda (img layers)
    (let ((used (list (list-ref layers i1) (list-ref layers i2) (list-ref layers i3))))
      (plug-in-sorvane-blend-layers RUN-INTERACTIVE img (car used) (cadr used) (caddr used))
      used)))

; The widened procedure on the first three layers with LEVELS and MASK-MODE.
(define (blend-with-settings levels mask-mode)
  (lambda (img layers)
    (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img (car layers) (cadr layers)
                                   (caddr layers) levels mask-mode)
    (list (car layers) (cadr layers) (caddr layers) levels mask-mode)))

(define rgb-files '("rgb1.png" "rgb2.png" "rgbm.png"))

(define (pixel-cases)
  (pixel-case "rgb-four-layers" "same" '("rgb1.png" "rgb2.png" "rgbm.png" "rgb2.png")
              no-preparation (blend-first-three 3))
  (pixel-case "rgba-selection" "same" '("rgba1.png" "rgba2.png" "rgbam.png")
              (selecting 30 20 120 80) (blend-first-three 1))
  (pixel-case "gray-whole" "same" '("gray1.png" "gray2.png" "graym.png") no-preparation
              (blend-first-three 0))
  (pixel-case "graya-selection" "same" '("graya1.png" "graya2.png" "grayam.png")
              (selecting 5 40 170 60) (blend-first-three 2))
  ; A selection on an image without alpha: transparent around it, opaque inside.
  (pixel-case "rgb-rectangle" "opaque" rgb-files (selecting 30 20 120 80) (blend-first-three 0))
  (pixel-case "gray-rectangle" "opaque" '("gray1.png" "gray2.png" "graym.png")
              (selecting 0 10 192 60) (blend-first-three 0))
  ; A feathered ellipse fades into the layers below; a selection of the whole image is no
  ; selection for the result.
  (pixel-case "rgb-feathered-ellipse" "faded" rgb-files
              (lambda (img layers)
                (gimp-context-set-feather TRUE)
                (gimp-context-set-feather-radius 20 20)
                (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 20 10 150 100)
                (gimp-context-set-feather FALSE))
              (blend-first-three 0))
  (pixel-case "rgb-all-selected" "same" rgb-files (lambda (img layers) (gimp-selection-all img))
              (blend-first-three 0))
  ; Layers are paired where they lie on the canvas.
  (pixel-case "rgb-moved-together" "same" rgb-files
              (lambda (img layers)
                (for-each (lambda (layer) (gimp-layer-set-offsets layer 25 14)) layers))
              (blend-first-three 0))
  (pixel-case "rgb-moved-selection" "opaque" rgb-files
              (lambda (img layers)
                (for-each (lambda (layer) (gimp-layer-set-offsets layer 40 -10)) layers)
                (select img 60 20 100 70))
              (blend-first-three 0))
  (pixel-case "rgb-moved-apart-selection" "opaque" rgb-files
              (lambda (img layers)
                (gimp-layer-set-offsets (car layers) 25 14)
                (gimp-layer-set-offsets (cadr layers) -10 5)
                (select img 40 20 120 90))
              (blend-first-three 0))
  (pixel-case "rgba-moved-apart-selection" "same" '("rgba1.png" "rgba2.png" "rgbam.png")
              (lambda (img layers)
                (gimp-layer-set-offsets (cadr layers) 7 -3)
                (gimp-layer-set-offsets (caddr layers) -12 9)
                (select img 10 12 150 90))
              (blend-given 0 1 2))
  (pixel-case "rgb-different-sizes" "opaque" '("rgb1.png" "rgb2-big.png" "rgbm-small.png")
              (selecting 10 10 130 80) (blend-first-three 0))
  (pixel-case "rgb-blend-layers" "opaque" rgb-files (selecting 50 0 100 128) (blend-given 2 0 1))
  (pixel-case "graya-blend-layers" "same" '("graya1.png" "graya2.png" "grayam.png")
              no-preparation (blend-given 1 2 0))
  ; Levels and the grey mask mode; the defaults give plug-in-sorvane-blend-layers' bytes.
  (pixel-case "rgb-levels-0" "same" rgb-files no-preparation (blend-with-settings 0 0))
  (pixel-case "rgb-levels-1" "same" rgb-files no-preparation (blend-with-settings 1 0))
  (pixel-case "rgb-levels-3" "same" rgb-files no-preparation (blend-with-settings 3 0))
  (pixel-case "rgb-levels-above" "same" rgb-files no-preparation (blend-with-settings 40 0))
  (say "SAME rgb-levels-0-blended.png rgb-levels-above-blended.png")
  (say "SAME rgb-levels-0-blended.png rgb-four-layers-blended.png")
  ; A mask painted on a layer with alpha, refused per channel, is taken by its grey.
  (pixel-case "rgb-grey-mask-with-alpha" "same" rgb-files (with-alpha 2)
              (blend-with-settings 0 1))
  (pixel-case "rgba-grey-mask-levels" "same" '("rgba1.png" "rgba2.png" "rgbam.png")
              no-preparation (blend-with-settings 4 1))
  (pixel-case "rgba-grey-selection" "same" '("rgba1.png" "rgba2.png" "rgbam.png")
              (selecting 30 20 120 80) (blend-with-settings 2 1))
  (pixel-case "graya-grey-mask" "same" '("graya1.png" "graya2.png" "grayam.png")
              no-preparation (blend-with-settings 5 1)))

; --------------------------------------------------------------------------------------------
; High bit depth: the result layer of 16-bit and float images (their samples: depth_tests.scm).

(define (high-bit-depth)
  (let ((img8 (load-image rgb-files))
        (img16 (load-image rgb-files))
        (imgf (load-image rgb-files)))
    (gimp-image-convert-precision img16 PRECISION-U16-GAMMA)
    (gimp-image-convert-precision imgf PRECISION-FLOAT-LINEAR)
    (expect "16-bit: image precision" (gimp-image-get-precision img16)
            (list PRECISION-U16-GAMMA))
    (for-each (lambda (img) (select img 20 10 150 100)) (list img8 img16 imgf))
    (plug-in-sorvane-blend RUN-NONINTERACTIVE img8 (car (layers-of img8)))
    (plug-in-sorvane-blend RUN-NONINTERACTIVE img16 (car (layers-of img16)))
    (plug-in-sorvane-blend RUN-NONINTERACTIVE imgf (car (layers-of imgf)))
    (expect "16-bit: result layer" (gimp-item-get-name (car (layers-of img16))) '("Blended"))
    (expect "16-bit: layer count" (car (gimp-image-get-layers img16)) 4)
    (expect "16-bit: result type" (gimp-drawable-type (car (layers-of img16))) (list RGBA-IMAGE))
    (expect "32-bit float: result layer" (gimp-item-get-name (car (layers-of imgf)))
            '("Blended"))
    (expect "32-bit float: result precision" (gimp-image-get-precision imgf)
            (list PRECISION-FLOAT-LINEAR))
    (for-each gimp-image-delete (list img8 img16 imgf))))

; --------------------------------------------------------------------------------------------
; Refusals: the caller gets the error with the exact text, and the image keeps its layers.

(define (refused name img procedure thunk text)
  (let* ((before (layers-of img))
         (result (call-catching thunk)))
    (expect (string-append name ": refused with its text") result
            (list 'failed (string-append "Procedure execution of " procedure " failed: " text)))
    (expect (string-append name ": layers unchanged") (layers-of img) before)))

(define (replace-count n)
  (string-append "This functionality requires at least three layers. Please, create more "
                 (number->string n) " layer(s)."))

(define (layer-count-refusals)
  (let ((img (car (gimp-image-new 32 24 RGB))))
    (let loop ((count 0))
      (if (< count 3)
          (begin
            (for-each
             (lambda (mode)
               (let ((drawable (if (= count 0) -1 (car (layers-of img)))))
                 (refused (string-append (number->string count) " layers, run mode "
                                         (number->string mode))
                          img "plug-in-sorvane-blend"
                          (lambda () (plug-in-sorvane-blend mode img drawable))
                          (replace-count (- 3 count)))))
             (list RUN-NONINTERACTIVE RUN-INTERACTIVE RUN-WITH-LAST-VALS))
            (let ((layer (car (gimp-layer-new img 32 24 RGB-IMAGE "layer" 100
                                              LAYER-MODE-NORMAL))))
              (gimp-image-insert-layer img layer 0 0))
            (loop (+ count 1)))))
    (gimp-image-delete img)))

(define bounds-image2
  (string-append "'Image 1' and 'Image 2' layers have different boundaries size. Please, set "
                 "equal boundaries size for  both layers or select a common region."))
(define type-image2
  (string-append "'Image 1' and 'Image 2' layers have different types. Please, change layers "
                 "types so that they match."))
(define bounds-mask
  (string-append "'Image 1' and 'Mask' layers have different boundaries size. Please, set "
                 "equal boundaries size for  both layers or select a common region."))
(define type-mask
  (string-append "'Image 1' and 'Mask' layers have different types. Please, change layers "
                 "types so that they match."))

; A refusal of the menu procedure on an image made of FILES and changed by PREPARE.
(define (validation-refusal name files prepare text)
  (let ((img (load-image files)))
    (prepare img (layers-of img))
    (refused name img "plug-in-sorvane-blend"
             (lambda () (plug-in-sorvane-blend RUN-NONINTERACTIVE img (car (layers-of img))))
             text)
    (gimp-image-delete img)))

(define (with-alpha . positions)
  (lambda (img layers)
    (for-each (lambda (p) (gimp-layer-add-alpha (list-ref layers p))) positions)))

(define (validation-refusals)
  (validation-refusal "image 2 smaller" '("rgb1.png" "rgb-small.png" "rgbm.png")
                      no-preparation bounds-image2)
  (validation-refusal "image 2 moved, selection beyond its edge" rgb-files
                      (lambda (img layers)
                        (gimp-layer-set-offsets (cadr layers) 3 0)
                        (select img 0 10 50 50))
                      bounds-image2)
  ; Same-size layers moved apart are not blended pixel by pixel as if they were aligned.
  (validation-refusal "image 1 moved apart, no selection" rgb-files
                      (lambda (img layers) (gimp-layer-set-offsets (car layers) 25 14))
                      bounds-image2)
  (validation-refusal "mask moved apart, no selection" rgb-files
                      (lambda (img layers) (gimp-layer-set-offsets (caddr layers) 0 -1))
                      bounds-mask)
  (validation-refusal "image 2 with alpha" rgb-files (with-alpha 1) type-image2)
  (validation-refusal "image 2 bounds and type differ" '("rgb1.png" "rgb-small.png" "rgbm.png")
                      (with-alpha 1) bounds-image2)
  (validation-refusal "mask smaller" '("rgb1.png" "rgb2.png" "rgb-small.png") no-preparation
                      bounds-mask)
  ; GIMP 2.10 converts every layer to the image's base type, so a grey layer cannot sit in an
  ; RGB image: a mask with alpha is the mask type that differs from image 1's.
  (validation-refusal "mask with alpha for an RGB image" rgb-files (with-alpha 2) type-mask)
  (validation-refusal "image 2 and mask both wrong" '("rgb1.png" "rgb2.png" "rgb-small.png")
                      (with-alpha 1) type-image2)
  ; GIMP gives empty bounds when the selection lies beside the layers.
  (validation-refusal "selection beside the layers" rgb-files
                      (lambda (img layers)
                        (for-each (lambda (layer) (gimp-layer-set-offsets layer 150 100)) layers)
                        (select img 0 0 20 20))
                      (string-append "The selection does not cover any pixel of 'Image 1'. "
                                     "Please, select a region that overlaps the layers.")))

(define indexed-refusal
  (string-append "'Image 1' is a layer of an indexed image, whose palette indices cannot be "
                 "blended. Please, convert the image to RGB first (Image > Mode > RGB)."))

(define (group-refusal role)
  (string-append "The layer chosen as '" role "' is a layer group. Please, choose a layer that "
                 "is not a group, or merge the group first."))

; Inputs a script can reach although the menu entry is greyed out or lists them: an indexed
; image and layer groups, neither ever blended.
(define (indexed-and-group-refusals)
  (let ((img (load-image rgb-files)))
    (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 64 FALSE FALSE
                                "")
    (expect "indexed: image converted" (gimp-image-base-type img) (list INDEXED))
    (refused "indexed image" img "plug-in-sorvane-blend"
             (lambda () (plug-in-sorvane-blend RUN-NONINTERACTIVE img (car (layers-of img))))
             indexed-refusal)
    (let ((l (layers-of img)))
      (refused "indexed image, blend-layers" img "plug-in-sorvane-blend-layers"
               (lambda () (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img (caddr l) (car l)
                                                        (cadr l)))
               indexed-refusal))
    (gimp-image-delete img))
  (for-each
   (lambda (position role)
     (let* ((img (load-image rgb-files))
            (group (car (gimp-layer-group-new img))))
       (gimp-image-insert-layer img group 0 position)
       ; A group with a layer in it, whose projection would pass every other check.
       (gimp-image-insert-layer img (car (gimp-layer-copy (car (layers-of img)) FALSE)) group 0)
       (refused (string-append "group as " role) img "plug-in-sorvane-blend"
                (lambda () (plug-in-sorvane-blend RUN-NONINTERACTIVE img group))
                (group-refusal role))
       (gimp-image-delete img)))
   '(0 1 2) '("Image 1" "Image 2" "Mask"))
  (let* ((img (load-image rgb-files))
         (group (car (gimp-layer-group-new img))))
    (gimp-image-insert-layer img group 0 3)
    (let ((l (layers-of img)))
      (refused "group as image 2, blend-layers" img "plug-in-sorvane-blend-layers"
               (lambda () (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img (car l) group
                                                        (cadr l)))
               (group-refusal "Image 2")))
    (gimp-image-delete img)))

(define (blend-layers-refusals)
  (let* ((img (load-image rgb-files))
         (other (load-image rgb-files))
         (layers (layers-of img))
         (l1 (car layers)) (l2 (cadr layers)) (l3 (caddr layers))
         (foreign (cadr (layers-of other)))
         (channel (car (gimp-channel-new img 192 128 "channel" 50 '(0 0 0))))
         (call (lambda (a b c)
                 (lambda () (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img a b c))))
         (not-of-image
          (lambda (role)
            (string-append "The layer given as '" role "' is not a layer of this image. Please, "
                           "give three layers of the image.")))
         (twice "Each layer can be used only once. Please, give a different layer for each input."))
    (gimp-image-insert-channel img channel 0 0)
    (refused "blend-layers: image 2 of another image" img "plug-in-sorvane-blend-layers"
             (call l1 foreign l3) (not-of-image "Image 2"))
    (refused "blend-layers: mask of another image" img "plug-in-sorvane-blend-layers"
             (call l1 l2 foreign) (not-of-image "Mask"))
    (refused "blend-layers: a channel as image 1" img "plug-in-sorvane-blend-layers"
             (call channel l2 l3) (not-of-image "Image 1"))
    (refused "blend-layers: image 1 given twice" img "plug-in-sorvane-blend-layers"
             (call l1 l2 l1) twice)
    (refused "blend-layers: one layer three times" img "plug-in-sorvane-blend-layers"
             (call l2 l2 l2) twice)
    (gimp-layer-add-alpha l2)
    (refused "blend-layers: image 2 with alpha" img "plug-in-sorvane-blend-layers"
             (call l1 l2 l3) type-image2)
    (refused "blend-layers2: image 2 with alpha in grey mode" img
             "plug-in-sorvane-blend-layers2"
             (lambda () (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img l1 l2 l3 0 1))
             type-image2)
    (refused "blend-layers2: negative levels" img "plug-in-sorvane-blend-layers2"
             (lambda () (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img l1 l3 l2 -1 0))
             (string-append "The number of levels must be 0 (all levels) or more, not -1. "
                            "Please, give 0 or a positive number."))
    (refused "blend-layers2: unknown mask mode" img "plug-in-sorvane-blend-layers2"
             (lambda () (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img l1 l3 l2 0 2))
             (string-append "The mask mode must be 0 (per channel) or 1 (grey value), not 2. "
                            "Please, give 0 or 1."))
    (expect "blend-layers: the other image keeps its layers" (length (layers-of other)) 3)
    (gimp-image-delete img)
    (gimp-image-delete other)))

; --------------------------------------------------------------------------------------------

(define (run-batch data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (registration)
  (pixel-cases)
  (high-bit-depth)
  (layer-count-refusals)
  (validation-refusals)
  (indexed-and-group-refusals)
  (blend-layers-refusals)
  (forget-loaded)
  (say "DONE")
  (close-output-port results))

; Run alone, in a GIMP whose address space is limited to 4 GB: the four buffers of a
; 30000 x 20000 RGB selection (1.8 GB each) cannot all be had, and the plug-in must refuse
; instead of aborting.
(define (refused-for-memory width height what)
  (let ((img (car (gimp-image-new width height RGB))))
    (let loop ((i 0))
      (if (< i 3)
          (let ((layer (car (gimp-layer-new img width height RGB-IMAGE "layer" 100
                                            LAYER-MODE-NORMAL))))
            (gimp-image-insert-layer img layer 0 0)
            (loop (+ i 1)))))
    (refused what img "plug-in-sorvane-blend"
             (lambda () (plug-in-sorvane-blend RUN-NONINTERACTIVE img -1))
             (string-append "Not enough memory to blend a " (number->string width) " x "
                            (number->string height) " selection. Please, select a smaller "
                            "region."))
    (gimp-image-delete img)))

(define (run-memory out)
  (set! results (open-output-file (string-append out "/memory-results.txt")))
  (refused-for-memory 30000 20000 "30000 x 20000 under a 4 GB address-space limit")
  ; The four buffers (2.9 GB) fit, the engine's levels on a 16385 x 16385 grid (3.2 GB) do
  ; not: refused before a tile is read, instead of dying in GLib as the tiles come in.
  (refused-for-memory 15500 15500 "15500 x 15500, buffers that fit and levels that do not")
  (say "DONE")
  (close-output-port results))
