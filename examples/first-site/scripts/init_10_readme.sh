#!/bin/sh
# machine: web
# timeout: 20
#
# Leaves a short note for the student and makes sure the page folder exists.
set -eu

mkdir -p /var/www/html
cat > /root/README.txt <<'NOTE'
This machine is "web". Install nginx, then put your page into
/var/www/html/index.html.
NOTE
echo "init_10_readme.sh ok"
