# Package.cmake
# The Debian package, built by `cpack -G DEB` in a configured build tree from what `cmake --install`
# installs. Its dependencies come from the libraries the program links (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME wirrow)
set(CPACK_PACKAGE_VENDOR "Wirrow developers")
set(CPACK_PACKAGE_CONTACT "Wirrow developers <wirrow@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual MIDI cables across a TCP/IP network")
set(CPACK_PACKAGE_DESCRIPTION "Wirrow joins a MIDI port on one computer to a MIDI port on another \
through a TCP connection, one cable per tab of its window, or with no window at all from a preset.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install step sees the packaging prefix, so that the systemd unit names the packaged program.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A JACK server is where most of Wirrow's ports live; the ALSA sequencer works without it.
# The daemon that announces and finds cables on the network (libavahi-client alone only asks it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "jackd2, avahi-daemon")
set(CPACK_STRIP_FILES ON)
include(CPack)
