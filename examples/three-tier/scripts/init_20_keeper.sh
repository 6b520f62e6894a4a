#!/bin/sh
# machine: keeper
set -eu
mkdir -p /srv/backups
date -u +%FT%TZ > /srv/backups/last-run
