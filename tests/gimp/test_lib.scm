; Helpers shared by the GIMP 2.10 batch and dialog tests: results file, checks, loading
; files as layers, exporting a layer and catching a procedure's error text.

(define results #f)
(define data-dir "")
(define out-dir "")

(define (say . items)
  (for-each (lambda (x) (display x results)) items)
  (newline results))

(define (check name ok . detail)
  (if ok (say "PASS " name) (apply say "FAIL " name ": " detail)))

(define (expect name got want)
  (check name (equal? got want) "got " got ", want " want))

(define (in file) (string-append data-dir "/" file))
(define (out file) (string-append out-dir "/" file))

; Image 1 is the first file and the top layer, so that it comes first in gimp-image-get-layers.
(define (load-files files)
  (let ((img (car (gimp-file-load RUN-NONINTERACTIVE (in (car files)) (in (car files))))))
    (let loop ((rest (cdr files)) (position 1))
      (if (pair? rest)
          (let ((layer (car (gimp-file-load-layer RUN-NONINTERACTIVE img (in (car rest))))))
            (gimp-image-insert-layer img layer 0 position)
            (loop (cdr rest) (+ position 1)))))
    img))

(define (layers-of img) (vector->list (cadr (gimp-image-get-layers img))))

; The layer alone, at its own size; colour under transparent pixels is kept.
(define (export layer file)
  (file-png-save2 RUN-NONINTERACTIVE (car (gimp-item-get-image layer)) layer (out file)
                  (out file) 0 1 0 0 0 0 0 0 1))

; Runs THUNK; gives (failed TEXT) when the call raised an error with TEXT, (RESULT #f) otherwise.
(define (call-catching thunk)
  (let ((old-hook *error-hook*) (text #f))
    (set! *error-hook* (lambda (message . rest) (set! text message) (old-hook message)))
    (let ((result (catch 'failed (thunk))))
      (set! *error-hook* old-hook)
      (list result text))))
