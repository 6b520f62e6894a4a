#!/bin/sh
# machine: db
# timeout: 60
set -eu
# A stand-in database: listens everywhere until the student fixes it.
mkdir -p /etc/shop
printf 'listen_addresses = %s\n' "'*'" > /etc/shop/db.conf
