; "Blend Through Layer Mask" inside a real GIMP 2.10, non-interactively: registration, the
; result layer's place and properties, every refusal, and lines for layer_mask_check.py:
;   MASK NAME RAW W H DEPTH     the layer mask's own samples, to be written as NAME-mask.png
;   CASE NAME RESULT X Y W H IMAGE1 IMAGE2 MASK X2 Y2 LEVELS DEPTH
;                               the blend against sorvane-blend --mask-mode grey on the crops
;   FAR NAME BLENDED MERGED X0 X1 X2 X3
;                               where the mask is 255 (columns X0..X1) or 0 (X2..X3) the blend
;                               is GIMP's composite of the two layers
;   OPACITY NAME RAW MERGED LINEAR|LEGACY DEPTH
;                               GIMP's composite of white through the mask over black against
;                               the mask's samples taken as opacity
; Uses load-image, export, select, refused and layers-of of test_lib.scm and batch_tests.scm.

(define (raw-file name) (string-append name "-mask.raw"))
(define (mask-png name) (string-append name "-mask.png"))

; A layer mask, white (image 1) left of X1 and black (image 2) right of X2, soft between.
(define (soft-mask layer x1 x2)
  (let ((mask (car (gimp-layer-create-mask layer ADD-MASK-WHITE))))
    (gimp-layer-add-mask layer mask)
    (gimp-context-push)
    (gimp-context-set-foreground '(255 255 255))
    (gimp-context-set-background '(0 0 0))
    (gimp-context-set-gradient-fg-bg-rgb)
    (gimp-drawable-edit-gradient-fill mask GRADIENT-LINEAR 0 FALSE 1 0 FALSE x1 0 x2 0)
    (gimp-context-pop)
    mask))

(define (save-mask name mask depth)
  (plug-in-sorvane-test-samples RUN-NONINTERACTIVE mask 0 (out (raw-file name)))
  (say "MASK " name " " (raw-file name) " " (car (gimp-drawable-width mask)) " "
       (car (gimp-drawable-height mask)) " " depth))

; A copy of LAYER exported on its own as FILE, with an alpha channel added when ALPHA.
(define (export-copy layer file alpha)
  (let* ((img (car (gimp-item-get-image layer)))
         (copy (car (gimp-layer-copy layer alpha))))
    (gimp-image-insert-layer img copy 0 -1)
    (export copy file)
    (gimp-image-remove-layer img copy)))

(define (merged-copy img file)
  (let* ((dup (car (gimp-image-duplicate img)))
         (merged (car (gimp-image-merge-visible-layers dup CLIP-TO-IMAGE))))
    (export merged file)
    (gimp-image-delete dup)))

; One blend of the top layer of FILES with the one below. PREPARE gets the image and both
; layers; RESULT is "same", "opaque" or "faded" as in batch_tests.scm.
(define (mask-case name result files prepare levels)
  (let* ((img (load-image files))
         (l1 (car (layers-of img)))
         (l2 (cadr (layers-of img))))
    (prepare img l1 l2)
    (let* ((w1 (car (gimp-drawable-width l1)))
           (mask (soft-mask l1 (/ w1 3) (* 2 (/ w1 3))))
           (label (lambda (what) (string-append name ": " what)))
           (alpha1 (car (gimp-drawable-has-alpha l1)))
           (alpha2 (car (gimp-drawable-has-alpha l2)))
           (file2 (if (= alpha1 alpha2)
                      (layer-file (cadr files))
                      (string-append name "-image2-alpha.png"))))
      (if (not (= alpha1 alpha2)) (export-copy l2 file2 TRUE))
      (save-mask name mask 8)
      (let ((before (layers-of img)))
        (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE img l1 levels)
        (let* ((after (layers-of img))
               (blended (car after))
               (bounds (cdr (gimp-drawable-mask-bounds l1)))
               (x1 (list-ref bounds 0))
               (y1 (list-ref bounds 1))
               (o1 (gimp-drawable-offsets l1))
               (o2 (gimp-drawable-offsets l2))
               (type1 (car (gimp-drawable-type l1))))
          (expect (label "directly above image 1") (cdr after) before)
          (expect (label "name") (gimp-item-get-name blended) '("Blended"))
          (expect (label (string-append "type, " result)) (gimp-drawable-type blended)
                  (list (cond ((equal? result "same") type1)
                              ((= type1 RGB-IMAGE) RGBA-IMAGE)
                              (else GRAYA-IMAGE))))
          (expect (label "opacity and mode")
                  (list (gimp-layer-get-opacity blended) (gimp-layer-get-mode blended))
                  (list '(100.0) (list LAYER-MODE-NORMAL-LEGACY)))
          (expect (label "size and offsets of image 1")
                  (list (gimp-drawable-width blended) (gimp-drawable-height blended)
                        (gimp-drawable-offsets blended))
                  (list (gimp-drawable-width l1) (gimp-drawable-height l1) o1))
          (expect (label "no mask on the result") (gimp-layer-get-mask blended) '(-1))
          (expect (label "image 1 keeps its mask") (gimp-layer-get-mask l1) (list mask))
          (export blended (string-append name "-blended.png"))
          (say "CASE " name " " result " " x1 " " y1 " " (- (list-ref bounds 2) x1) " "
               (- (list-ref bounds 3) y1) " " (layer-file (car files)) " " file2 " "
               (mask-png name) " " (+ x1 (- (car o1) (car o2))) " "
               (+ y1 (- (cadr o1) (cadr o2))) " " levels " 8")
          img)))))

(define (no-change img l1 l2) #t)
(define (move x y) (lambda (img l1 l2) (gimp-layer-set-offsets l1 x y)))
(define (with-selection x y w h) (lambda (img l1 l2) (select img x y w h)))
(define (alpha-on-image-1 img l1 l2) (gimp-layer-add-alpha l1))

(define (pixel-cases)
  (gimp-image-delete (mask-case "rgb" "same" '("rgb1.png" "rgb2.png") no-change 0))
  (gimp-image-delete (mask-case "gray-levels" "same" '("gray1.png" "gray2.png") no-change 4))
  (gimp-image-delete (mask-case "rgba" "same" '("rgba1.png" "rgba2.png") no-change 0))
  (gimp-image-delete (mask-case "graya-selection" "same" '("graya1.png" "graya2.png")
                                (with-selection 30 20 120 80) 3))
  (gimp-image-delete (mask-case "rgb-selection" "opaque" '("rgb1.png" "rgb2.png")
                                (with-selection 30 20 120 80) 0))
  ; Image 2 without the alpha channel of image 1, as a pasted layer over a background.
  (gimp-image-delete (mask-case "rgba-over-rgb" "same" '("rgba1.png" "rgb2.png") no-change 5))
  ; A pasted patch, smaller than image 2 and inside it, at other offsets.
  (gimp-image-delete (mask-case "patch" "same" '("rgb-small.png" "rgb2-big.png")
                                (lambda (img l1 l2)
                                  (gimp-layer-set-offsets l2 -20 -10)
                                  (gimp-layer-set-offsets l1 37 25))
                                0))
  (gimp-image-delete (mask-case "patch-selection" "opaque" '("rgb-small.png" "rgb2-big.png")
                                (lambda (img l1 l2)
                                  (gimp-layer-set-offsets l1 61 40)
                                  (select img 50 30 70 50))
                                6)))

; Far from the mask's soft band the blend is the composite: with few levels, at least 40
; pixels away.
(define (far-case)
  (let* ((img (mask-case "far" "same" '("rgb1.png" "rgb2.png") no-change 3)))
    (gimp-item-set-visible (car (layers-of img)) FALSE)
    (merged-copy img "far-merged.png")
    (say "FAR far far-blended.png far-merged.png 0 24 " (+ 128 40) " 191")
    (gimp-image-delete img)))

; White through the soft mask over black: the composite's value is the opacity the mask gives,
; in linear light for the default layer mode and on the stored values for the legacy one. The
; mask is the one an 8-bit perceptual image keeps.
(define (opacity-case name mode precision)
  (let* ((img (car (gimp-image-new 256 4 RGB)))
         (depth (if (= precision PRECISION-U8-GAMMA) 8 16))
         (top (car (gimp-layer-new img 256 4 RGB-IMAGE "white" 100 mode)))
         (bottom (car (gimp-layer-new img 256 4 RGB-IMAGE "black" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img bottom 0 0)
    (gimp-image-insert-layer img top 0 0)
    (if (not (= precision PRECISION-U8-GAMMA)) (gimp-image-convert-precision img precision))
    (gimp-context-push)
    (gimp-context-set-foreground '(255 255 255))
    (gimp-drawable-edit-fill top FILL-FOREGROUND)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-drawable-edit-fill bottom FILL-FOREGROUND)
    (gimp-context-pop)
    (save-mask name (soft-mask top 0 255) depth)
    (merged-copy img (string-append name "-merged.png"))
    (say "OPACITY " name " " (raw-file name) " " name "-merged.png "
         (if (= mode LAYER-MODE-NORMAL) "LINEAR" "LEGACY") " " depth)
    (gimp-image-delete img)))

; A 16-bit image takes the float path; its layers, mask and blend are 16-bit PNGs.
(define (deep-case)
  (let* ((img (load-image '("rgb1.png" "rgb2.png")))
         (l1 (car (layers-of img)))
         (l2 (cadr (layers-of img))))
    (gimp-image-convert-precision img PRECISION-U16-GAMMA)
    (let ((mask (soft-mask l1 64 128)))
      (export l1 "deep-image1.png")
      (export l2 "deep-image2.png")
      (save-mask "deep" mask 16)
      (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE img l1 5)
      (export (car (layers-of img)) "deep-blended.png")
      (say "CASE deep same 0 0 192 128 deep-image1.png deep-image2.png deep-mask.png 0 0 5 16"))
    (gimp-image-delete img)))

(define (registration)
  (let ((info (gimp-procedural-db-proc-info "plug-in-sorvane-blend-layer-mask")))
    (expect "layer mask: blurb" (car info)
            "Blends a layer with the layer below it through its layer mask")
    (expect "layer mask: counts" (list-tail info 5) (list PLUGIN 4 0)))
  (let loop ((i 0) (args (list (list PDB-INT32 "run-mode") (list PDB-IMAGE "image")
                               (list PDB-DRAWABLE "drawable") (list PDB-INT32 "levels"))))
    (if (pair? args)
        (begin
          (expect (string-append "layer mask: argument " (number->string i))
                  (list-head (gimp-procedural-db-proc-arg "plug-in-sorvane-blend-layer-mask" i)
                             2)
                  (car args))
          (loop (+ i 1) (cdr args))))))

(define (list-head items n)
  (if (= n 0) '() (cons (car items) (list-head (cdr items) (- n 1)))))

(define (mask-refused name img drawable text)
  (refused name img "plug-in-sorvane-blend-layer-mask"
           (lambda () (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE img drawable 0))
           text))

(define (refusals)
  (let* ((img (load-image '("rgb1.png" "rgb2.png")))
         (l1 (car (layers-of img)))
         (l2 (cadr (layers-of img)))
         (n1 (car (gimp-item-get-name l1)))
         (n2 (car (gimp-item-get-name l2))))
    (mask-refused "no layer mask" img l1
                  (string-append "'" n1 "' has no layer mask. Please, add one (Layer > Mask > "
                                 "Add Layer Mask...) and paint it white where '" n1 "' is to "
                                 "show and black where the layer below is, or select the layer "
                                 "that has the mask."))
    (soft-mask l1 60 130)
    (mask-refused "image 2 without a layer mask" img l2
                  (string-append "'" n2 "' has no layer mask. Please, add one (Layer > Mask > "
                                 "Add Layer Mask...) and paint it white where '" n2 "' is to "
                                 "show and black where the layer below is, or select the layer "
                                 "that has the mask."))
    (soft-mask l2 60 130)
    (mask-refused "nothing below" img l2
                  (string-append "There is no layer below '" n2 "' to blend it with. Please, "
                                 "put the layer to blend with directly below '" n2 "' in the "
                                 "Layers dialog."))
    (gimp-layer-set-offsets l2 1 0)
    (mask-refused "image 2 moved by one pixel" img l1
                  (string-append "'" n2 "' does not cover all of '" n1 "' on the canvas. "
                                 "Please, move '" n2 "' so that it lies under all of '" n1
                                 "', or select a region inside both layers."))
    (select img 0 0 100 100)
    (mask-refused "a selection reaching past image 2" img l1
                  (string-append "'" n2 "' does not cover all of '" n1 "' inside the selection "
                                 "on the canvas. Please, move '" n2 "' so that it lies under all "
                                 "of '" n1 "', or select a region inside both layers."))
    ; Inside both, the blend goes ahead; the layer mask given as the drawable stands for its
    ; layer.
    (select img 10 0 100 100)
    (let ((before (layers-of img)))
      (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE img (car (gimp-layer-get-mask l1)) 2)
      (expect "the layer mask as drawable: result above its layer" (cdr (layers-of img)) before))
    (gimp-image-delete img))
  ; A group directly below, and a blend inside a group, whose result stays in it.
  (let* ((img (load-image '("rgb1.png" "rgb2.png" "rgbm.png")))
         (l1 (car (layers-of img)))
         (l2 (cadr (layers-of img)))
         (l3 (caddr (layers-of img)))
         (group (car (gimp-layer-group-new img)))
         (n1 (car (gimp-item-get-name l1))))
    (gimp-image-insert-layer img group 0 1)
    (gimp-item-set-name group "group")
    (gimp-image-reorder-item img l2 group 0)
    (soft-mask l1 60 130)
    (mask-refused "a group below" img l1
                  (string-append "The layer below '" n1 "', 'group', is a layer group. Please, "
                                 "put a layer that is not a group directly below '" n1 "', or "
                                 "merge the group first."))
    (gimp-image-reorder-item img l1 group 0)
    (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE img l1 0)
    (let ((children (vector->list (cadr (gimp-item-get-children group)))))
      (expect "inside a group: the result directly above image 1" (cdr children) (list l1 l2))
      (expect "inside a group: the result's name" (gimp-item-get-name (car children))
              '("Blended")))
    (expect "inside a group: the top level unchanged" (layers-of img) (list group l3))
    (gimp-image-delete img)))

(define (run-layer-mask data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (registration)
  (pixel-cases)
  (far-case)
  (deep-case)
  (opacity-case "opacity-linear" LAYER-MODE-NORMAL PRECISION-U8-GAMMA)
  (opacity-case "opacity-legacy" LAYER-MODE-NORMAL-LEGACY PRECISION-U8-GAMMA)
  (opacity-case "opacity-16-bit" LAYER-MODE-NORMAL PRECISION-U16-GAMMA)
  (refusals)
  (forget-loaded)
  (say "DONE")
  (close-output-port results))
