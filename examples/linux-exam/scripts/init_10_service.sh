#!/bin/sh
# machine: server
# timeout: 30
set -eu
getent group staff >/dev/null || groupadd staff
cat > /etc/systemd/system/exam-clock.service <<'UNIT'
[Unit]
Description=Writes the time every minute
[Service]
ExecStart=/bin/sh -c 'while :; do date >> /var/log/exam-clock.log; sleep 60; done'
[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
