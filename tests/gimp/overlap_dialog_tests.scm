; The dialog of "Blend Overlapping Layers" in a real GIMP 2.10 on an X server. Each step calls
; the procedure interactively and blocks until overlap_dialog_test.sh has answered the dialog,
; in the order the driver expects. Results go to OUT/results.txt as PASS/FAIL and SAME lines,
; DONE at the end. Needs test_lib.scm and overlap_tests.scm (photo, two-crops, union-of).

; The photo with its two crops on top: image 2's crop is the top layer, image 1's the second, so
; that the menus' first two layers are image 2's crop (image 1) and image 1's (image 2).
(define (crops-image)
  (let ((img (photo)))
    (two-crops img)
    img))

; The reference: the same image blended by the script call on the first two layers.
(define (reference name img levels seam-layer?)
  (let* ((copy (car (gimp-image-duplicate img)))
         (layers (layers-of copy))
         (seam (if seam-layer? (caddr layers) -1)))
    (plug-in-sorvane-blend-overlap RUN-NONINTERACTIVE copy (car layers) (cadr layers) levels seam)
    (export (car (layers-of copy)) (string-append name "-reference.png"))
    (gimp-image-delete copy)))

; A grey layer "Painted seam" over the union of the first two layers, white on its left half,
; put third in the stack: the menus list it, and the dialog's "Seam:" menu can choose it.
(define (with-seam-layer img)
  (let* ((layers (layers-of img))
         (u (union-of (car layers) (cadr layers)))
         (seam (car (gimp-layer-new img (caddr u) (cadddr u) RGB-IMAGE "Painted seam" 100
                                    LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img seam 0 2)
    (gimp-layer-set-offsets seam (car u) (cadr u))
    (gimp-context-set-foreground '(0 0 0))
    (gimp-drawable-fill seam FILL-FOREGROUND)
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE (car u) (cadr u) (quotient (caddr u) 2)
                                 (cadddr u))
    (gimp-context-set-foreground '(255 255 255))
    (gimp-edit-fill seam FILL-FOREGROUND)
    (gimp-selection-none img)
    img))

; ANSWERED-WITH: 'blend (a new "Blended" on top), 'seam (also "Seam" below it), 'cancel.
; With 'menu in HOW the dialog is opened as the menu entry opens it: with run-mode and image
; only (the menu fills in the drawable only where the third argument is a DRAWABLE); with 'seam-layer the reference blends through the third layer.
(define (step name img answered-with levels . how)
  (if (not (eq? answered-with 'cancel)) (reference name img levels (memq 'seam-layer how)))
  (let* ((before (layers-of img))
         (u (union-of (car before) (cadr before)))
         (result (call-catching
                  (lambda ()
                    (if (memq 'menu how)
                        (plug-in-sorvane-test-menu-call RUN-INTERACTIVE img (car before)
                                                        "plug-in-sorvane-blend-overlap")
                        (plug-in-sorvane-blend-overlap RUN-INTERACTIVE img (car before)
                                                       (cadr before) 0 -1)))))
         (after (layers-of img))
         (label (lambda (what) (string-append name ": " what))))
    (cond
     ((eq? answered-with 'cancel)
      (expect (label "cancelled, no error") result '((#f) #f))
      (expect (label "layers unchanged") after before))
     (else
      (expect (label "success") result '((#t) #f))
      (export (car after) (string-append name "-blended.png"))
      (say "SAME " name "-blended.png " name "-reference.png")
      (if (eq? answered-with 'seam)
          (let ((seam (cadr after)))
            (expect (label "\"Blended\", then \"Seam\", above the layers") (cddr after) before)
            (expect (label "the seam layer's name") (gimp-item-get-name seam) '("Seam"))
            (expect (label "the seam layer is the union")
                    (append (gimp-drawable-offsets seam) (gimp-drawable-width seam)
                            (gimp-drawable-height seam))
                    u))
          (expect (label "one new layer, at the top") (cdr after) before))))
    (gimp-image-delete img)))

(define (run-dialogs data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (step "ok" (crops-image) 'blend 0)                   ; OK at once: the first two layers
  (step "levels" (crops-image) 'blend 2)               ; levels set to 2 in the dialog
  (step "add-seam" (crops-image) 'seam 2)              ; levels 2 kept; the check box ticked
  (step "remembered" (crops-image) 'seam 2)            ; both settings kept: OK at once
  (step "menu" (crops-image) 'seam 2 'menu)            ; opened as the menu opens it
  (step "seam-layer" (with-seam-layer (crops-image)) 'blend 2 'seam-layer) ; "Seam:" the third
  (step "escape" (crops-image) 'cancel 0)
  (step "close" (crops-image) 'cancel 0)               ; WM_DELETE_WINDOW
  (say "DONE")
  (close-output-port results))

; The menu entry itself, in GIMP with its whole interface: the image is shown, OUT/ready.txt tells
; the driver to run Filters > Sorvane > Blend Overlapping Layers... (through GIMP's action search,
; which activates the menu's own action), and once a layer has come the result must be the
; script call's on the first two layers.
(define (run-menu data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (let* ((img (crops-image))
         (before (layers-of img)))
    (reference "menu-entry" img 0 #f)
    (gimp-display-new img)
    (gimp-displays-flush)
    (let ((ready (open-output-file (string-append out "/ready.txt"))))
      (display "ready" ready)
      (close-output-port ready))
    ; Script-Fu cannot sleep: it asks for the layers until the dialog's blend has added one.
    (let loop ((i 0))
      (if (and (< i 3000000) (= (length (layers-of img)) (length before))) (loop (+ i 1))))
    (let ((after (layers-of img)))
      (expect "menu entry: one new layer, at the top" (cdr after) before)
      (export (car after) "menu-entry-blended.png")
      (say "SAME menu-entry-blended.png menu-entry-reference.png")))
  (say "DONE")
  (close-output-port results))
