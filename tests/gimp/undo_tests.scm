; One undo step removes the "Blended" layer with its pixels: GIMP with its full interface shows
; the image, the plug-in blends, and the driver (dialog_test.sh) presses Ctrl+Z once in the
; image window once OUT/ready.txt exists. Results go to OUT/results.txt, DONE at the end.

(define (write-file file . items)
  (let ((port (open-output-file file)))
    (for-each (lambda (x) (display x port)) items)
    (newline port)
    (close-output-port port)))

; PDB calls keep GIMP's own main loop running, so the key press is handled while this polls
; (about half a millisecond a call: some 50 seconds at most).
(define (wait-for-layer-count img n tries)
  (if (and (> tries 0) (not (= (car (gimp-image-get-layers img)) n)))
      (wait-for-layer-count img n (- tries 1))
      tries))

(define (run-undo data out)
  (let* ((load-layer (lambda (img file)
                       (car (gimp-file-load-layer RUN-NONINTERACTIVE img
                                                  (string-append data "/" file)))))
         (img (car (gimp-file-load RUN-NONINTERACTIVE (string-append data "/rgb1.png")
                                   "rgb1.png")))
         (image2 (load-layer img "rgb2.png"))
         (mask (load-layer img "rgbm.png")))
    (gimp-image-insert-layer img image2 0 1)
    (gimp-image-insert-layer img mask 0 2)
    (gimp-display-new img)
    (let ((before (gimp-image-get-layers img))
          (lines '()))
      (plug-in-sorvane-blend RUN-NONINTERACTIVE img image2)
      (gimp-displays-flush)
      (let ((blended (gimp-image-get-layers img)))
        (write-file (string-append out "/ready.txt") (car blended))
        (let* ((left (wait-for-layer-count img 3 100000))
               (after (gimp-image-get-layers img)))
          (write-file (string-append out "/results.txt")
                      (if (= (car blended) 4) "PASS" "FAIL") " blended: 4 layers, got "
                      blended "\n"
                      (if (> left 0) "PASS" "FAIL") " one Ctrl+Z brought the layer count back\n"
                      (if (equal? after before) "PASS" "FAIL")
                      " after one undo step the image has exactly its layers: " after
                      ", before " before "\nDONE"))))))
