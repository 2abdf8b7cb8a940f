; "plug-in-sorvane-blend-overlap" inside a real GIMP 2.10: two crops of the example photo at
; various offsets, the union canvas, a seam layer, and the refusals. Writes PASS/FAIL lines and
; OVERLAP lines (a blend whose exported layers the harness places on the union canvas and
; compares with sorvane-blend --seam or --seam-from) to OUT/overlap-results.txt, DONE at the end.

(define (photo)
  (car (gimp-file-load RUN-NONINTERACTIVE (in "image1.png") (in "image1.png"))))

; A copy of SOURCE cut to the rectangle X Y W H of its own pixels, moved by DX DY, on top.
(define (crop-of img source alpha x y w h dx dy)
  (let ((layer (car (gimp-layer-copy source alpha))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-layer-resize layer w h (- x) (- y))
    (gimp-layer-translate layer dx dy)
    layer))

; Image 1: an RGBA crop of the left 230 columns with a transparent corner; image 2: an RGB crop
; of the right 230 columns with a dark block (a walker in one photo only) in the overlap, moved
; past the image's right and lower edges, so that the union is not clipped to the image.
(define (two-crops img)
  (let* ((base (car (layers-of img)))
         (one (crop-of img base TRUE 0 0 230 256 0 0))
         (two (crop-of img base FALSE 150 0 234 256 30 20)))
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 0 40 30)
    (gimp-edit-clear one)
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 200 100 20 40)
    (gimp-context-set-foreground '(10 10 10))
    (gimp-edit-fill two FILL-FOREGROUND)
    (gimp-selection-none img)
    (list one two)))

(define (union-of a b)
  (let* ((oa (gimp-drawable-offsets a))
         (ob (gimp-drawable-offsets b))
         (x1 (min (car oa) (car ob)))
         (y1 (min (cadr oa) (cadr ob)))
         (x2 (max (+ (car oa) (car (gimp-drawable-width a)))
                  (+ (car ob) (car (gimp-drawable-width b)))))
         (y2 (max (+ (cadr oa) (car (gimp-drawable-height a)))
                  (+ (cadr ob) (car (gimp-drawable-height b))))))
    (list x1 y1 (- x2 x1) (- y2 y1))))

(define (offsets-text layer)
  (let ((o (gimp-drawable-offsets layer)))
    (string-append (number->string (car o)) " " (number->string (cadr o)))))

; Blends ONE and TWO of IMG with LEVELS through SEAM (-1: found), checks the result layer and
; writes the OVERLAP line for the harness.
(define (overlap-case name img one two levels seam)
  (let* ((before (layers-of img))
         (u (union-of one two))
         (rgb (= (car (gimp-image-base-type img)) RGB)))
    (plug-in-sorvane-blend-overlap RUN-NONINTERACTIVE img one two levels seam)
    (let* ((after (layers-of img))
           (blended (car after))
           (label (lambda (what) (string-append name ": " what))))
      (expect (label "one new layer, at the top") (cdr after) before)
      (expect (label "name") (gimp-item-get-name blended) '("Blended"))
      (expect (label "type with alpha") (gimp-drawable-type blended)
              (list (if rgb RGBA-IMAGE GRAYA-IMAGE)))
      (expect (label "the union's offsets") (gimp-drawable-offsets blended)
              (list (car u) (cadr u)))
      (expect (label "the union's size")
              (list (car (gimp-drawable-width blended)) (car (gimp-drawable-height blended)))
              (cddr u))
      (export blended (string-append name "-blended.png"))
      (export one (string-append name "-one.png"))
      (export two (string-append name "-two.png"))
      (if (> seam 0) (export seam (string-append name "-seam.png")))
      (say "OVERLAP " name " " (car u) " " (cadr u) " " (caddr u) " " (cadddr u) " "
           (offsets-text one) " " (offsets-text two) " " levels " "
           (if (> seam 0) (offsets-text seam) "- -")))))

(define (pixel-cases)
  (let* ((img (photo)) (pair (two-crops img)))
    (overlap-case "found" img (car pair) (cadr pair) 0 -1)
    (gimp-image-delete img))
  (let* ((img (photo)) (pair (two-crops img)))
    ; The other way round, and the layers moved above and left of the image.
    (gimp-layer-translate (car pair) -50 -70)
    (gimp-layer-translate (cadr pair) -50 -70)
    (overlap-case "swapped-levels" img (cadr pair) (car pair) 5 -1)
    (gimp-image-delete img))
  (let* ((img (photo)) (pair (two-crops img)))
    (gimp-image-convert-grayscale img)
    (overlap-case "grey" img (car pair) (cadr pair) 4 -1)
    (gimp-image-delete img))
  ; Above 8 bits: the float path, against sorvane-blend on 16-bit files.
  (let* ((img (photo)) (pair (two-crops img)))
    (gimp-image-convert-precision img PRECISION-U16-GAMMA)
    (overlap-case "16-bit" img (car pair) (cadr pair) 0 -1)
    (gimp-image-delete img))
  ; A hand-made seam larger than the union: white left of column 190, black right of it.
  (let* ((img (photo))
         (pair (two-crops img))
         (seam (car (gimp-layer-new img 440 300 RGB-IMAGE "hand seam" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img seam 0 0)
    (gimp-layer-set-offsets seam -10 -10)
    (gimp-context-set-foreground '(255 255 255))
    (gimp-drawable-fill seam FILL-FOREGROUND)
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 190 -10 300 300)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-edit-fill seam FILL-FOREGROUND)
    (gimp-selection-none img)
    (overlap-case "seam-layer" img (car pair) (cadr pair) 6 seam)
    (gimp-image-delete img)))

; The error's text starts with START, and the image keeps its layers.
(define (refused-overlap name img one two levels seam start)
  (let* ((before (layers-of img))
         (result (call-catching
                  (lambda () (plug-in-sorvane-blend-overlap RUN-NONINTERACTIVE img one two
                                                            levels seam))))
         (prefix (string-append "Procedure execution of plug-in-sorvane-blend-overlap failed: "
                                start))
         (text (or (cadr result) "")))
    (check (string-append name ": refused with its text")
           (and (eq? (car result) 'failed) (>= (string-length text) (string-length prefix))
                (string=? (substring text 0 (string-length prefix)) prefix))
           "got " text)
    (expect (string-append name ": layers unchanged") (layers-of img) before)))

(define (refusals)
  (let* ((img (photo)) (pair (two-crops img)) (one (car pair)) (two (cadr pair)))
    (gimp-layer-set-offsets two 300 300)
    (refused-overlap "apart" img one two 0 -1 "'Image 1' and 'Image 2' do not overlap.")
    (gimp-layer-set-offsets two 180 20)
    (let ((seam (car (gimp-layer-copy one FALSE))))
      (gimp-image-insert-layer img seam 0 0)
      (refused-overlap "seam short of the union" img one two 0 seam
                       "The layer chosen as 'Seam' does not cover both images."))
    (refused-overlap "one layer twice" img one one 0 -1 "Each layer can be used only once.")
    (refused-overlap "negative levels" img one two -2 -1 "The number of levels must be 0")
    (let ((group (car (gimp-layer-group-new img))))
      (gimp-image-insert-layer img group 0 0)
      (gimp-image-insert-layer img (car (gimp-layer-copy two FALSE)) group 0)
      (refused-overlap "group" img one group 0 -1
                       "The layer chosen as 'Image 2' is a layer group."))
    (gimp-image-delete img))
  (let* ((img (photo)) (pair (two-crops img)))
    (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 64 FALSE FALSE
                                "")
    (refused-overlap "indexed" img (car pair) (cadr pair) 0 -1
                     "'Image 1' is a layer of an indexed image")
    (gimp-image-delete img)))

(define (run-overlap data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/overlap-results.txt")))
  (let ((info (gimp-procedural-db-proc-info "plug-in-sorvane-blend-overlap")))
    (expect "registered with six arguments" (list-tail info 5) (list PLUGIN 6 0)))
  (let loop ((i 0)
             (args (list (list PDB-INT32 "run-mode") (list PDB-IMAGE "image")
                         (list PDB-LAYER "image-1") (list PDB-LAYER "image-2")
                         (list PDB-INT32 "levels") (list PDB-INT32 "seam"))))
    (if (pair? args)
        (begin
          (expect (string-append "argument " (number->string i))
                  (let ((arg (gimp-procedural-db-proc-arg "plug-in-sorvane-blend-overlap" i)))
                    (list (car arg) (cadr arg)))
                  (car args))
          (loop (+ i 1) (cdr args)))))
  (pixel-cases)
  (refusals)
  (say "DONE")
  (close-output-port results))
