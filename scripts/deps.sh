#!/bin/sh
# Debian packages the program, its build and its tests need. Sourced by setup.
ZORP_BUILD_DEPS="build-essential cmake pkg-config git ca-certificates \
 libgtk-3-dev libcups2-dev libcairo2-dev libpango1.0-dev libcurl4-openssl-dev libssl-dev \
 libzip-dev libpugixml-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libjpeg-dev \
 clang-14 libclang-rt-14-dev"
ZORP_RUN_DEPS="libfreeimage3 cups cups-client cups-bsd gconf2 desktop-file-utils"
ZORP_TEST_DEPS="xvfb xdotool x11-utils imagemagick dbus dbus-x11 cups-ipp-utils ghostscript \
 qpdf poppler-utils mupdf-tools libtiff-tools python3 openssl netcat-openbsd curl \
 libcpp-httplib-dev time locales zstd"
# LibreOffice stays optional for the program (office documents print only
# where it is installed); the tests convert real documents with it. Without
# its desktop front-end: 57 packages, 89 MB to download, 277 MiB installed.
ZORP_TEST_DEPS="$ZORP_TEST_DEPS libreoffice-writer-nogui libreoffice-calc-nogui"
