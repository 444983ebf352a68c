;;; trel-video-mpv-links-test.el --- bookmarks and Org links to a moment  -*- lexical-binding: t; -*-

;; The package in batch Emacs against the real libmpv, on generated sources and files
;; that ffmpeg makes (see package-helpers.el).

(require 'package-helpers)
(require 'org)
(require 'trel-video-mpv-links)

(defmacro links-test-answering (default answer &rest body)
  "Run BODY with `read-buffer' answering ANSWER, after checking it offers DEFAULT.
With ANSWER nil, a question fails the test."
  (declare (indent 2))
  `(cl-letf (((symbol-function 'read-buffer)
              (lambda (_prompt &optional def &rest _)
                (should ,answer)
                (should (equal (if (bufferp def) (buffer-name def) def) ,default))
                ,answer)))
     ,@body))

(ert-deftest trel-video-mpv-links-test-bookmark ()
  "`bookmark-set' records the file and the position; jumping to it plays from there."
  (trel-test-use-real)
  (let ((record nil)
        (file (pkg-file "full.mkv")))
    (trel-test-with-player b file
      (pkg-loaded)
      (trel-video-mpv-set "pause" t)
      (trel-video-mpv-command "seek" "4.5" "absolute")
      (pkg-prop "time-pos" 'float (lambda (v) (and v (> v 4.4))))
      (setq record (funcall bookmark-make-record-function))
      (should (equal (bookmark-prop-get record 'filename) file))
      (should (< 4.4 (bookmark-prop-get record 'trel-video-mpv-position) 4.7))
      (should (string-match-p "\\`full\\.mkv 0:04" (car record))))
    (let ((trel-video-mpv-options '(("ao" . "null")))
          (trel-video-mpv-resume nil))
      (bookmark-jump record)
      (unwind-protect
          (progn
            (should trel-video-mpv--current)
            (should (< 4.3 (pkg-prop "time-pos" 'float #'identity) 5.5)))
        (kill-buffer)))))

(ert-deftest trel-video-mpv-links-test-org-link-string ()
  "Links are \"trel-video-mpv:FILE::SECONDS\", to a tenth of a second, and read back."
  (dolist (c '(("/home/u/a.mkv" 83.5 "trel-video-mpv:/home/u/a.mkv::83.5")
               ("/home/u/a.mkv" 83 "trel-video-mpv:/home/u/a.mkv::83")
               ("/home/u/a::b.mkv" 0.04 "trel-video-mpv:/home/u/a::b.mkv::0")
               ("https://h/v?t=1" 3723.456 "trel-video-mpv:https://h/v?t=1::3723.5")))
    (ert-info ((nth 2 c) :prefix "link: ")
      (let ((link (trel-video-mpv-org-link-string (nth 0 c) (nth 1 c))))
        (should (equal link (nth 2 c)))
        (let ((back (trel-video-mpv--parse-link (substring link (length "trel-video-mpv:")))))
          (should (equal (car back) (nth 0 c)))
          (should (< (abs (- (cdr back) (nth 1 c))) 0.051))))))
  (should (equal (trel-video-mpv--parse-link "/a.mkv") '("/a.mkv"))))

(ert-deftest trel-video-mpv-links-test-org-links ()
  "Once Org is loaded, `org-store-link' stores the file at the current time; following a
link plays from its time, or seeks there in the buffer that plays the file; the insert
command puts the link in the notes."
  (trel-test-use-real)
  (require 'org)
  (should (assoc "trel-video-mpv" org-link-parameters))
  (let ((file (pkg-file "full.mkv"))
        (trel-video-mpv-options '(("ao" . "null")))
        (trel-video-mpv-resume nil)
        (org-stored-links nil))
    (org-link-open-from-string (format "[[trel-video-mpv:%s::3.5]]" file))
    ;; Org follows links from a buffer of its own: the player is in the selected window.
    (let ((b (window-buffer (selected-window))))
      (unwind-protect
          (with-current-buffer b
            (should trel-video-mpv--current)
            (should (< 3.4 (pkg-prop "time-pos" 'float #'identity) 4.5))
            (trel-video-mpv-set "pause" t)
            (pkg-prop "pause" 'bool #'identity)
            (let ((pos (trel-video-mpv-get "time-pos" 'float)))
              (org-store-link nil t)
              (should (equal (car (car org-stored-links))
                             (trel-video-mpv-org-link-string file pos)))
              (should (string-match-p "\\`full\\.mkv 0:0[34]\\'" (cadr (car org-stored-links)))))
            ;; Following a link to the file playing seeks in its buffer.
            (with-temp-buffer
              (org-link-open-from-string (format "[[trel-video-mpv:%s::7]]" file))
              (should (eq (window-buffer (selected-window)) b)))
            (with-current-buffer b
              (pkg-prop "time-pos" 'float (lambda (v) (and v (< 6.9 v 7.2)))))
            (should (= (length trel-video-mpv--players) 1))
            ;; Notes: from the notes buffer, and from the player into the other window.
            (with-temp-buffer
              (org-mode)
              (trel-video-mpv-insert-org-link)
              (should (string-match-p
                       (concat "\\`\\[\\[trel-video-mpv:" (regexp-quote file)
                               "::7\\(\\.[0-9]\\)?\\]\\[full\\.mkv 0:07\\]\\] \\'")
                       (buffer-string)))
              (let ((notes (current-buffer)))
                (delete-other-windows)
                (switch-to-buffer b)
                (set-window-buffer (split-window) notes)
                ;; No notes are tied to the player yet: n asks, offering the other window's.
                (links-test-answering (buffer-name notes) (buffer-name notes)
                  (pkg-key "n"))
                (with-current-buffer notes
                  (should (eq trel-video-mpv--notes-player b))
                  (should (= 2 (how-many "^\\[\\[trel-video-mpv:" (point-min) (point-max))))))))
        (delete-other-windows)
        (kill-buffer b)))))

(ert-deftest trel-video-mpv-links-test-n-puts-links-where-they-are-seen ()
  "With no notes tied to the player and no other window, n asks for the buffer of notes
rather than writing to a hidden one; a new name makes new Org notes, shown beside the
player and tied to it, so that later presses go there without asking, each link on a line
of its own; C-u n asks again."
  (trel-test-use-real)
  (let ((trel-video-mpv-resume nil)
        (name "*links-test notes*"))
    (trel-test-with-player b (pkg-file "full.mkv")
      (pkg-loaded)
      (delete-other-windows)
      (switch-to-buffer b)
      (unwind-protect
          (progn
            (links-test-answering nil name (pkg-key "n"))
            (let ((notes (get-buffer name)))
              (should notes)
              (should (eq (buffer-local-value 'major-mode notes) 'org-mode))
              (should (get-buffer-window notes))
              (should (eq (window-buffer) b))
              (links-test-answering nil nil (pkg-key "n") (pkg-key "n"))
              (with-current-buffer notes
                (should (equal (mapcar (lambda (line) (string-match-p
                                                       "\\`\\[\\[trel-video-mpv:[^]]+\\]\\[full\\.mkv 0:0[0-9]\\]\\] ?\\'"
                                                       line))
                                       (split-string (buffer-string) "\n"))
                               '(0 0 0))))
              (with-temp-buffer
                (let ((other (current-buffer)))
                  (with-current-buffer b
                    (links-test-answering name (buffer-name other)
                      (let ((current-prefix-arg '(4)))
                        (call-interactively (key-binding "n")))))
                  (should (eq trel-video-mpv--notes-player b))
                  (should (string-prefix-p "trel-video-mpv:" (buffer-string)))))))
        (when (get-buffer name)
          (kill-buffer name))
        (delete-other-windows)))))

(ert-deftest trel-video-mpv-links-test-separated ()
  "A link starts a line of its own, or a list item of its own after another item, unless
only a bullet is before point; the lines of a block follow it, indented as the item's text."
  (pcase-dolist (`(,before ,lines ,after)
                 '(("|" ("L") "L |")
                   ("L |" ("L") "L\nL |")
                   ("- |" ("L") "- L |")
                   ("- a note|" ("L") "- a note\n- L |")
                   ("  + a|" ("L") "  + a\n  + L |")
                   ("9. a|" ("L") "9. a\n10. L |")
                   ("text| more" ("L") "text\nL| more")
                   ("|tail" ("L") "L |tail")
                   ("- a|" ("L" "IMG") "- a\n- L\n  IMG|")
                   ("|" ("L" "" "T") "L\n\nT|")
                   ("|tail" ("L" "T") "L\nT\n|tail")))
    (ert-info ((format "%S + %S" before lines))
      (with-temp-buffer
        (insert before)
        (goto-char (point-min))
        (search-forward "|")
        (delete-char -1)
        (trel-video-mpv--insert-separated lines)
        (insert "|")
        (should (equal (buffer-string) after))))))

(ert-deftest trel-video-mpv-links-test-links-in-notes ()
  "Org notes get an Org link, Markdown notes a Markdown link, other text the bare link, with
what would end it escaped; each reads back to the file and time, and the bare link in text
is followed by Org's command for any buffer."
  (require 'org)
  (let* ((file "/videos/a (b) [c] <d> e.mkv")
         (link (trel-video-mpv-org-link-string file 12.5))
         (cases `((org-mode nil
                             "[[trel-video-mpv:/videos/a (b) \\[c\\] <d> e.mkv::12.5][a [b] 0:12]]")
                  (text-mode "notes.md"
                             "[a \\[b\\] 0:12](trel-video-mpv:/videos/a%20%28b%29%20%5Bc%5D%20%3Cd%3E%20e.mkv::12.5)")
                  (text-mode nil
                             "trel-video-mpv:/videos/a%20%28b%29%20%5Bc%5D%20%3Cd%3E%20e.mkv::12.5"))))
    (pcase-dolist (`(,mode ,name ,text) cases)
      (ert-info ((format "%s %s" mode name))
        (with-temp-buffer
          (funcall mode)
          (setq buffer-file-name name)
          (should (equal (trel-video-mpv--link-in-notes link "a [b] 0:12") text))
          (setq buffer-file-name nil)))))
  (let ((back (trel-video-mpv--parse-link
               "/videos/a%20%28b%29%20%5Bc%5D%20%3Cd%3E%20e.mkv::12.5")))
    (should (equal back '("/videos/a (b) [c] <d> e.mkv" . 12.5))))
  ;; A name with a literal %20 keeps it.
  (should (equal (trel-video-mpv--parse-link
                  (substring (trel-video-mpv--plain-link
                              (trel-video-mpv-org-link-string "/v/a%20b c.mkv" 1))
                             (length "trel-video-mpv:")))
                 '("/v/a%20b c.mkv" . 1))))

(ert-deftest trel-video-mpv-links-test-bare-link-followed ()
  "The bare link in plain text, to a file whose name has spaces and parentheses, plays it
from its time through `org-open-at-point-global'."
  (trel-test-use-real)
  (require 'org)
  (let* ((file (expand-file-name "with space (1).mkv" pkg-dir))
         (trel-video-mpv-options '(("ao" . "null")))
         (trel-video-mpv-resume nil))
    (copy-file (pkg-file "full.mkv") file t)
    (with-temp-buffer
      (text-mode)
      (insert "see ")
      (trel-video-mpv--insert-separated
       (list (trel-video-mpv--link-in-notes (trel-video-mpv-org-link-string file 6)
                                             "x")))
      (search-backward "trel-video-mpv:")
      (forward-char 20)
      (org-open-at-point-global))
    (let ((b (window-buffer (selected-window))))
      (unwind-protect
          (with-current-buffer b
            (should (equal (pkg-prop "path" 'string #'identity) file))
            (should (< 5.9 (pkg-prop "time-pos" 'float #'identity) 7)))
        (kill-buffer b)))))

(ert-deftest trel-video-mpv-links-test-hostile-links-and-bookmarks ()
  "A link or a bookmark, which may come from a file written elsewhere, plays only a local
file or a network URL: another protocol is refused with the reason before any player is made."
  (let ((players (length trel-video-mpv--players)))
    (dolist (source (list "fdclose://5" "fd://0" "av://lavfi:testsrc2" "edl://x.mkv,0,1"
                          "memory://abc"))
      (ert-info (source :prefix "source: ")
        (let ((err (should-error (org-link-open-from-string
                                  (format "[[%s]]" (trel-video-mpv-org-link-string source 0)))
                                 :type 'user-error)))
          (should (string-match-p "\\`Not played: " (cadr err))))
        (should-error (bookmark-jump `("x" (filename . ,source)
                                       (trel-video-mpv-position . 0)
                                       (handler . trel-video-mpv-bookmark-jump)))
                      :type 'user-error)
        (should (= (length trel-video-mpv--players) players))))))

(ert-deftest trel-video-mpv-links-test-names-that-break-links ()
  "A file name holding brackets, `::', a newline or `%' makes a link that Org reads back
whole, whether or not Org was loaded when the link was made."
  (dolist (name '("x]]y::5.mkv" "a[b]c.mkv" "two\nlines.mkv" "50%.mkv" "a%0Ab.mkv"))
    (ert-info (name :prefix "file: ")
      (let* ((file (expand-file-name name "/videos/"))
             (text (trel-video-mpv--org-link-text (trel-video-mpv-org-link-string file 12.5)
                                                  (concat name " 0:12"))))
        (should-not (string-search "\n" text))
        (with-temp-buffer
          (org-mode)
          (insert "See " text " here.")
          (goto-char 5)
          (let* ((link (org-element-link-parser))
                 (path (org-element-property :path link)))
            (should (equal (org-element-property :type link) "trel-video-mpv"))
            (should (equal (trel-video-mpv--parse-link path) (cons file 12.5)))))))))

(provide 'trel-video-mpv-links-test)
;;; trel-video-mpv-links-test.el ends here
