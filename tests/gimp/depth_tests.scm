; Images above 8 bits in GIMP 2.10: 16-bit and float, linear and gamma. Each case puts exact
; samples (made by depth_data.py) into three layers through the test helper, blends them and
; writes the result's samples; a DEPTH line tells the harness what to compare with the
; command-line blender (16-bit) or the engine's float path (float). DONE at the very end.

; (name width height type channels selection settings): settings are (levels mask-mode) given
; to plug-in-sorvane-blend-layers2, or #f for plug-in-sorvane-blend.
(define depth-cases
  (list (list "rgb" 61 43 RGB-IMAGE 3 #f #f)
        (list "rgb-selection" 61 43 RGB-IMAGE 3 '(9 6 37 25) #f)
        (list "graya-selection" 61 43 GRAYA-IMAGE 2 '(9 6 37 25) #f)
        (list "rgba-grey-levels" 61 43 RGBA-IMAGE 4 #f '(3 1))
        (list "rgb-levels" 61 43 RGB-IMAGE 3 '(9 6 37 25) '(2 0))
        (list "gradient" 600 6 RGB-IMAGE 3 #f #f)))

; (precision tag sample-kind)
(define depth-precisions
  (list (list PRECISION-U16-GAMMA "u16-gamma" "u16")
        (list PRECISION-U16-LINEAR "u16-linear" "u16")
        (list PRECISION-FLOAT-LINEAR "float-linear" "float")
        (list PRECISION-FLOAT-GAMMA "float-gamma" "float")))

(define (samples-file name kind role) (in (string-append name "-" kind "-" role ".raw")))

(define (depth-case case precision)
  (let* ((name (list-ref case 0)) (w (list-ref case 1)) (h (list-ref case 2))
         (type (list-ref case 3)) (channels (list-ref case 4)) (selection (list-ref case 5))
         (settings (list-ref case 6))
         (tag (list-ref precision 1)) (kind (list-ref precision 2))
         (label (string-append name " " tag))
         (img (car (gimp-image-new-with-precision w h (if (>= channels 3) RGB GRAY)
                                                  (car precision)))))
    (for-each (lambda (role position)
                (let ((layer (car (gimp-layer-new img w h type role 100 LAYER-MODE-NORMAL))))
                  (gimp-image-insert-layer img layer 0 position)
                  (plug-in-sorvane-test-samples RUN-NONINTERACTIVE layer 1
                                                (samples-file name kind role))))
              '("image1" "image2" "mask") '(0 1 2))
    (if selection (apply gimp-image-select-rectangle img CHANNEL-OP-REPLACE selection))
    (let ((layers (layers-of img)))
      (if settings
          (plug-in-sorvane-blend-layers2 RUN-NONINTERACTIVE img (car layers) (cadr layers)
                                         (caddr layers) (car settings) (cadr settings))
          (plug-in-sorvane-blend RUN-NONINTERACTIVE img (car layers))))
    (let ((result (car (layers-of img))) (rect (if selection selection (list 0 0 w h))))
      (expect (string-append label ": result layer") (gimp-item-get-name result) '("Blended"))
      (expect (string-append label ": precision kept") (gimp-image-get-precision img)
              (list (car precision)))
      (plug-in-sorvane-test-samples RUN-NONINTERACTIVE result 0
                                    (out (string-append name "-" tag "-blended.raw")))
      (say "DEPTH " name " " tag " " kind " " w " " h " " channels " "
           (car (gimp-drawable-type result)) " " (list-ref rect 0) " " (list-ref rect 1) " "
           (list-ref rect 2) " " (list-ref rect 3)
           (if settings
               (string-append " " (number->string (car settings)) " "
                              (number->string (cadr settings)))
               "")))
    (gimp-image-delete img)))

(define (run-depth data out)
  (set! data-dir data)
  (set! out-dir out)
  (set! results (open-output-file (string-append out "/results.txt")))
  (for-each (lambda (precision)
              (for-each (lambda (case) (depth-case case precision)) depth-cases))
            depth-precisions)
  (say "DONE")
  (close-output-port results))
