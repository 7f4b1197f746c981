"""The desktops the end-to-end tests start and what their own clients report:
X servers (x11), wlroots compositors (wlroots), mutter and gnome-shell
(gnome), KWin and a stand-in for its session-bus side (kde), on what they
share (base); beside them the helper programs they run (the GTK oracle, the
KWin stand-in, a compositor in miniature, a client keyboard)."""
