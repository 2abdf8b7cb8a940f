; The layer dialog in a real GIMP 2.10 on an X server. Each step calls the menu procedure
; interactively and blocks until the driver (dialog_test.sh) has answered the dialog; the steps
; come in the order the driver expects them. Results go to OUT/results.txt as PASS/FAIL and
; SAME lines, DONE at the end.

; Image A: four layers, so that the menus offer more than the three they start on.
(define image-a #f)

; The reference for a choice: the script procedure on the layers at these positions of A.
(define (reference name positions)
  (let* ((img (car (gimp-image-duplicate image-a)))
         (layers (layers-of img)))
    (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img (list-ref layers (car positions))
                                  (list-ref layers (cadr positions))
                                  (list-ref layers (caddr positions)))
    (export (car (layers-of img)) (string-append name "-reference.png"))
    (gimp-image-delete img)))

; The same with levels and a mask mode, through the widened procedure.
(define (reference-with-settings name levels mask-mode)
  (let* ((img (car (gimp-image-duplicate image-a)))
         (layers (layers-of img)))
    (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img (car layers) (cadr layers)
                                   (caddr layers) levels mask-mode)
    (export (car (layers-of img)) (string-append name "-reference.png"))
    (gimp-image-delete img)))

; One interactive run on IMG, a copy of A. ANSWERED-WITH is 'blend, with the result compared to
; REFERENCE-NAME's reference, or 'cancel.
(define (step img name answered-with reference-name)
  (step-in RUN-INTERACTIVE img name answered-with reference-name))

; The same in run mode MODE (Filters > Repeat runs with last values, and shows the dialog too).
(define (step-in mode img name answered-with reference-name)
  (let* ((before (layers-of img))
         ; The drawable argument is the bottom layer: which one is active plays no part.
         (result (call-catching
                  (lambda () (plug-in-sorvane-blend mode img (list-ref before 3)))))
         (after (layers-of img)))
    (say "STEP " name " " result)
    (if (eq? answered-with 'blend)
        (begin
          (expect (string-append name ": success") result '((#t) #f))
          (expect (string-append name ": one new layer at the top") (cdr after) before)
          (expect (string-append name ": named Blended") (gimp-item-get-name (car after))
                  '("Blended"))
          (export (car after) (string-append name "-blended.png"))
          (say "SAME " name "-blended.png " reference-name "-reference.png"))
        (begin
          (expect (string-append name ": cancelled, no error") result '((#f) #f))
          (expect (string-append name ": layers unchanged") after before)))
    (gimp-image-delete img)))

; The mask deleted while the dialog is open (by the test extension, once the driver has seen
; the dialog and renamed remove-target to its trigger file): OK is refused with a message that
; names the mask, and nothing is added.
(define (deleted-step img)
  (let* ((before (layers-of img))
         (mask (caddr before))
         (target (open-output-file (out "remove-target"))))
    (display (string-append (number->string img) " " (number->string mask)) target)
    (close-output-port target)
    (let ((result (call-catching
                   (lambda () (plug-in-sorvane-blend RUN-INTERACTIVE img (car before))))))
      (expect "deleted: refused, naming the mask" result
              (list 'failed
                    (string-append "Procedure execution of plug-in-sorvane-blend failed: The "
                                   "layer chosen as 'Mask' no longer exists. Please, run the "
                                   "blend again and choose three layers of the image.")))
      (expect "deleted: no layer added" (layers-of img)
              (list (car before) (cadr before) (cadddr before))))
    (gimp-image-delete img)))

; The precisions of an image, in the order the driver answers their dialogs.
(define precisions
  (list (list "u8-gamma" PRECISION-U8-GAMMA) (list "u8-linear" PRECISION-U8-LINEAR)
        (list "u16-gamma" PRECISION-U16-GAMMA) (list "u16-linear" PRECISION-U16-LINEAR)
        (list "u32-gamma" PRECISION-U32-GAMMA) (list "u32-linear" PRECISION-U32-LINEAR)
        (list "half-gamma" PRECISION-HALF-GAMMA) (list "half-linear" PRECISION-HALF-LINEAR)
        (list "float-gamma" PRECISION-FLOAT-GAMMA) (list "float-linear" PRECISION-FLOAT-LINEAR)))

; The dialog on a copy of BASE (1152 x 768) in one precision; the driver keeps the preview's
; 300 x 200 pixels as precision-NAME-preview.png, then OK. The result, scaled to that size as
; GIMP scales an image and shown in 8 bits with the curve, goes to precision-NAME-result.png,
; and a NEAR line asks the driver to compare the two.
(define (precision-step base name precision)
  (let ((img (car (gimp-image-duplicate base))))
    (if (not (= precision PRECISION-U8-GAMMA)) (gimp-image-convert-precision img precision))
    (let ((result (call-catching
                   (lambda () (plug-in-sorvane-blend RUN-INTERACTIVE img
                                                     (list-ref (layers-of img) 3))))))
      (expect (string-append name ": success") result '((#t) #f))
      (let* ((copy (car (gimp-image-duplicate img)))
             (layers (layers-of copy)))
        (for-each (lambda (l) (gimp-image-remove-layer copy l)) (cdr layers))
        (gimp-image-scale copy 300 200)
        (if (not (= precision PRECISION-U8-GAMMA))
            (gimp-image-convert-precision copy PRECISION-U8-GAMMA))
        (export (car layers) (string-append "precision-" name "-result.png"))
        (say "NEAR precision-" name "-preview.png precision-" name "-result.png")
        (gimp-image-delete copy)))
    (gimp-image-delete img)))

(define (run-dialogs data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  ; The layer menus list images in the order they were made. The images the steps work on lie
  ; between two other open images, whose layers the menus must not offer: a blend with any of
  ; them would be refused (other size), and Home and End in a menu would reach them first.
  (let ((before (load-files '("rgb-small.png"))))
    (set! image-a (load-files '("rgb1.png" "rgb2.png" "rgbm.png" "rgb2.png")))
    (reference "ok" '(0 1 2))
    (reference "first-and-last" '(0 1 3))
    (reference-with-settings "settings" 1 1)
    (let ((copies (map (lambda (i) (car (gimp-image-duplicate image-a))) '(1 2 3 4 5 6 7 8 9)))
          (after (load-files '("rgb-small.png"))))
      (step (list-ref copies 0) "ok" 'blend "ok")  ; OK at once: the first three layers
      (step (list-ref copies 1) "first-and-last" 'blend "first-and-last")  ; Home 1, End 3
      (step (list-ref copies 2) "duplicate" 'blend "ok")  ; a layer twice, refused, mended
      (step (list-ref copies 3) "escape" 'cancel #f)
      (step (list-ref copies 4) "close" 'cancel #f)  ; WM_DELETE_WINDOW, as a close button
      (step (list-ref copies 5) "destroyed" 'cancel #f)  ; the window destroyed from outside
      (deleted-step (list-ref copies 6))
      ; Levels 1 and the grey mask chosen in the dialog; the next run starts on them.
      (step (list-ref copies 7) "settings" 'blend "settings")
      (step (list-ref copies 8) "settings-remembered" 'blend "settings")
      ; A selection larger than the preview: GIMP scales the layers for it.
      (let ((large (car (gimp-image-duplicate image-a))))
        (gimp-image-scale large 1152 768)
        (gimp-image-delete image-a)
        (set! image-a large)
        (reference-with-settings "large" 1 1)
        (step (car (gimp-image-duplicate large)) "large" 'blend "large")
        ; Levels 2 chosen in the dialog that a repeat showed; the menu's next run starts on them.
        (reference-with-settings "repeat" 2 1)
        (step-in RUN-WITH-LAST-VALS (car (gimp-image-duplicate large)) "repeat" 'blend "repeat")
        (step (car (gimp-image-duplicate large)) "repeat-remembered" 'blend "repeat")
        (for-each (lambda (p) (precision-step large (car p) (cadr p))) precisions))
      (for-each gimp-image-delete (list before after image-a))))
  (say "DONE")
  (close-output-port results))
