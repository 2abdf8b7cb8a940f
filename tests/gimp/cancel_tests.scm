; A large blend run again and again while cancel_test.sh kills the plug-in process (SIGKILL, as
; GIMP's Cancel does) at a different moment of each run. Before run N the script leaves the file
; go-N, so that the driver knows which run it times. Each run's outcome goes to results.txt:
; RUN N finished|killed LAYERS LEFT, where LAYERS is the image's layer count afterwards and LEFT
; tells whether the layer the plug-in made is still known to GIMP outside the image. The result
; layer of run 0 (never killed) and any a killed run left are exported as blended-N.png; every
; result is removed again, so that each run starts alike.

(define (touch file)
  (close-output-port (open-output-file file)))

(define (scaled-layer img file width height position)
  (let ((layer (car (gimp-file-load-layer RUN-NONINTERACTIVE img (in file)))))
    (gimp-image-insert-layer img layer 0 position)
    (gimp-layer-scale layer width height FALSE)
    layer))

(define (run-cancel data out-folder runs width height)
  (set! data-dir data)
  (set! out-dir out-folder)
  (set! results (open-output-file (out "results.txt")))
  (let* ((img (car (gimp-image-new width height RGB)))
         (image1 (scaled-layer img "image1.png" width height 0))
         (image2 (scaled-layer img "image2.png" width height 1))
         (mask (scaled-layer img "mask.png" width height 2)))
    (let loop ((n 0))
      (if (< n runs)
          ; The next item ID GIMP hands out is the probe's plus one: the plug-in's new layer.
          (let ((probe (car (gimp-layer-new img 1 1 RGB-IMAGE "probe" 100 NORMAL-MODE))))
            (gimp-item-delete probe)
            (touch (out (string-append "go-" (number->string n))))
            (let* ((outcome (call-catching
                             (lambda ()
                               (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img image1
                                                             image2 mask))))
                   (layers (layers-of img))
                   (made (+ probe 1))
                   (left (and (= (car (gimp-item-is-valid made)) 1)
                              (not (member made layers)))))
              (say "RUN " n (if (cadr outcome) " killed " " finished ") (length layers)
                   (if left " left" " gone"))
              (if (= (length layers) 4)
                  (begin
                    ; The reference, and every result a killed run left.
                    (if (or (= n 0) (cadr outcome))
                        (export (car layers) (string-append "blended-" (number->string n) ".png")))
                    (gimp-image-remove-layer img (car layers))))
              (loop (+ n 1))))))
    (gimp-image-delete img))
  (say "DONE")
  (close-output-port results))
