#!/bin/sh
# Runs a test program under umockdev's preload. Its library then comes before the sanitizer
# runtime, which AddressSanitizer must be told to accept.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
