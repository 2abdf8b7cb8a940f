; The dialog of "Blend Through Layer Mask" in a real GIMP 2.10 on an X server. Each step calls
; the procedure interactively and blocks until layer_mask_dialog_test.sh has answered the
; dialog, in the order the driver expects. Results go to OUT/results.txt as PASS/FAIL and SAME
; lines, DONE at the end.

(define (masked-pair names)
  (let* ((img (load-files '("rgb1.png" "rgb2.png")))
         (layers (layers-of img)))
    (gimp-item-set-name (car layers) (car names))
    (gimp-item-set-name (cadr layers) (cadr names))
    (soft-mask (car layers) 60 130)
    img))

; The reference: the same image blended by the script call with LEVELS.
(define (reference name img levels)
  (let ((copy (car (gimp-image-duplicate img))))
    (plug-in-sorvane-blend-layer-mask RUN-NONINTERACTIVE copy (car (layers-of copy)) levels)
    (export (car (layers-of copy)) (string-append name "-reference.png"))
    (gimp-image-delete copy)))

; With 'menu as a last argument the dialog is opened as the menu entry opens it: with
; run-mode, image and drawable only, through the test helper plug-in-sorvane-test-menu-call.
(define (step name img answered-with levels . how)
  (if (eq? answered-with 'blend) (reference name img levels))
  (let* ((before (layers-of img))
         (result (call-catching
                  (lambda ()
                    (if (equal? how '(menu))
                        (plug-in-sorvane-test-menu-call RUN-INTERACTIVE img (car before)
                                                        "plug-in-sorvane-blend-layer-mask")
                        (plug-in-sorvane-blend-layer-mask RUN-INTERACTIVE img (car before) 0)))))
         (after (layers-of img)))
    (if (eq? answered-with 'blend)
        (begin
          (expect (string-append name ": success") result '((#t) #f))
          (expect (string-append name ": one new layer above image 1") (cdr after) before)
          (export (car after) (string-append name "-blended.png"))
          (say "SAME " name "-blended.png " name "-reference.png"))
        (begin
          (expect (string-append name ": cancelled, no error") result '((#f) #f))
          (expect (string-append name ": layers unchanged") after before)))
    (gimp-image-delete img)))

(define (run-dialogs data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (let ((names '("patch on the beach" "the beach")))
    (step "ok" (masked-pair names) 'blend 0)               ; OK at once, all levels
    (step "levels" (masked-pair names) 'blend 2)           ; levels set to 2 in the dialog
    (step "remembered" (masked-pair names) 'blend 2)       ; the next run starts on 2
    (step "menu" (masked-pair names) 'blend 2 'menu)       ; from the menu, on the remembered 2
    (step "escape" (masked-pair names) 'cancel 0)
    (step "close" (masked-pair names) 'cancel 0)           ; WM_DELETE_WINDOW
    (step "other-names" (masked-pair '("another patch" "another beach")) 'blend 2))
  (say "DONE")
  (close-output-port results))
