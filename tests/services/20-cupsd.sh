#!/bin/bash
# Two private CUPS schedulers for the printer tests, on loopback ports, with
# every file under RUNDIR. They never touch the machine's own CUPS: clients
# follow CUPS_SERVER and read client.conf and lpoptions from CUPS_SERVERROOT,
# and the test processes get a private HOME (so "lpoptions -d" and
# ~/.cups/lpoptions stay private too).
#
#   20-cupsd.sh start RUNDIR   prints "export NAME=value" lines (and one unset)
#   20-cupsd.sh stop RUNDIR
# A test that stops and restarts a scheduler runs one of its own, so that
# the tests beside it keep theirs (the test's environment must hold the
# exports of "start"):
#   20-cupsd.sh own DIR        a scheduler in DIR with the three queues on a
#                              free port; prints its 127.0.0.1:PORT
#   20-cupsd.sh halt DIR       stops it (SIGTERM, as a system shutting down
#                              the service does) and waits until it is gone
#   20-cupsd.sh resume DIR     starts it again on the same port and files
#
# The main scheduler is never changed by the tests; its queues are:
#   zorp-a-raw     raw queue (no PPD): "lpr -o raw" jobs land byte for byte
#   zorp-b-office  PostScript queue, 600 dpi, A4 default paper with uneven
#                  margins (left 18, bottom 36, right 18, top 24 points)
#   zorp-c-laser   PostScript queue, the CUPS default, the generic PPD (no
#                  resolution: 300 dpi), Letter default, 12-point margins
# Both PostScript queues offer PageSize (Letter Legal Executive Tabloid A3 A4
# A5 B5 and envelopes), InputSlot (Default Upper Manual) and Duplex. Their
# order on purpose differs between "lpstat -a" (alphabetical) and the
# printer list (default first).
# The scratch scheduler starts with the same three queues; tests that add or
# remove queues do it there, each with queue names of its own.
#
# Every job that reaches a queue is captured by the "zorpcap" backend: for a
# job N of queue Q it writes Q-N.data (the bytes the backend received, after
# the filters) and then Q-N.args (lines job=, user=, title=, copies=,
# options=, printer=) into the scheduler's job folder; .args appears last.
#
# Exported:
#   CUPS_SERVER            127.0.0.1:PORT of the main scheduler
#   CUPS_SERVERROOT        its client configuration folder
#   HOME                   a private home folder for the test processes
#   ZORP_CUPS_JOBS         job folder of the main scheduler
#   ZORP_CUPS_RAW_QUEUE    zorp-a-raw
#   ZORP_CUPS_DEFAULT_QUEUE  zorp-c-laser
#   ZORP_CUPS_OFFICE_QUEUE zorp-b-office
#   ZORP_CUPS_SCRATCH_SERVER, ZORP_CUPS_SCRATCH_JOBS  the scratch scheduler
#   ZORP_CUPS_PPD          the generic PPD, for queues that tests add
#   ZORP_CUPS_SCRIPT       this script, for schedulers of a test's own
# PRINTER and LPDEST are unset, as they would override the default queue.
set -euo pipefail
cmd=$1 run=$2
base="$run/cups"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

make_ppds() {  # dir
  ppdc -d "$1" /usr/share/cups/drv/sample.drv >/dev/null 2>&1
  # The office PPD: a resolution and uneven margins, so that the tests can
  # tell the imageable area and the resolution apart from the defaults.
  sed -e 's/^\*DefaultPageSize: Letter/*DefaultPageSize: A4/' \
      -e 's/^\*DefaultPageRegion: Letter/*DefaultPageRegion: A4/' \
      -e 's/^\*DefaultImageableArea: Letter/*DefaultImageableArea: A4/' \
      -e 's/^\*DefaultPaperDimension: Letter/*DefaultPaperDimension: A4/' \
      -e 's|^\*ImageableArea A4/A4: .*|*ImageableArea A4/A4: "18 36 577 818"|' \
      -e 's|^\*ImageableArea Letter/US Letter: .*|*ImageableArea Letter/US Letter: "18 36 594 768"|' \
      -e 's/^\*NickName: .*/*NickName: "Zorp Office 600"/' \
      -e 's/^\*ModelName: .*/*ModelName: "Zorp Office 600"/' \
      -e 's/^\*ShortNickName: .*/*ShortNickName: "Zorp Office 600"/' \
      "$1/generic.ppd" > "$1/office.ppd"
  cat >> "$1/office.ppd" <<'EOF'
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 600dpi
*Resolution 600dpi/600 DPI: "<</HWResolution[600 600]>>setpagedevice"
*Resolution 300dpi/300 DPI: "<</HWResolution[300 300]>>setpagedevice"
*CloseUI: *Resolution
EOF
}

start_one() {  # dir, port
  local d=$1 port=$2
  setup_one "$d" "$port"
  run_one "$d"
  add_queues "$d"
}

setup_one() {  # dir, port
  local d=$1 port=$2
  mkdir -p "$d"/{conf/ppd,conf/ssl,bin/backend,spool,tmp,cache,state,log,jobs}
  chmod 755 "$d" "$d"/{conf,bin,bin/backend,spool,cache,state,log}
  chmod 1777 "$d/tmp"
  chmod 777 "$d/jobs"
  for sub in filter daemon cgi-bin driver notifier monitor; do
    ln -s "/usr/lib/cups/$sub" "$d/bin/$sub"
  done
  cat > "$d/bin/backend/zorpcap" <<'EOF'
#!/bin/sh
# Captures every job: its data and its arguments, into the folder of the URI.
if [ $# -eq 0 ]; then echo 'direct zorpcap "Unknown" "Zorp test capture"'; exit 0; fi
dir=${DEVICE_URI#zorpcap:}
out="$dir/$PRINTER-$1"
if [ $# -ge 6 ]; then cat "$6" > "$out.data"; else cat > "$out.data"; fi
printf 'job=%s\nuser=%s\ntitle=%s\ncopies=%s\noptions=%s\nprinter=%s\n' \
  "$1" "$2" "$3" "$4" "$5" "$PRINTER" > "$out.args.tmp"
chmod 644 "$out.data" "$out.args.tmp"
mv "$out.args.tmp" "$out.args"
exit 0
EOF
  chmod 700 "$d/bin/backend/zorpcap"
  cat > "$d/conf/cupsd.conf" <<EOF
LogLevel warn
Listen 127.0.0.1:$port
Listen $d/cups.sock
Browsing Off
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
DefaultShared No
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
EOF
  cat > "$d/conf/cups-files.conf" <<EOF
ServerRoot $d/conf
ServerBin $d/bin
RequestRoot $d/spool
TempDir $d/tmp
CacheDir $d/cache
StateDir $d/state
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $d/log/access_log
ErrorLog $d/log/error_log
PageLog $d/log/page_log
FileDevice No
User lp
Group lp
SystemGroup root
EOF
  echo "ServerName 127.0.0.1:$port" > "$d/conf/client.conf"
}

run_one() {  # dir: starts the scheduler set up there and waits until it answers
  local d=$1 port
  port=$(sed -n 's/^Listen 127.0.0.1://p' "$d/conf/cupsd.conf")
  # Ended by "stop"; the time limit only keeps a forgotten scheduler from living on.
  timeout 6h /usr/sbin/cupsd -f -c "$d/conf/cupsd.conf" -s "$d/conf/cups-files.conf" \
    >"$d/log/stdout" 2>&1 &
  echo $! > "$d/pid"
  for _ in $(seq 200); do
    CUPS_SERVER=127.0.0.1:$port CUPS_SERVERROOT=$d/conf lpstat -r 2>/dev/null \
      | grep -q "scheduler is running" && break
    sleep 0.05
  done
  export CUPS_SERVER=127.0.0.1:$port CUPS_SERVERROOT=$d/conf
  lpstat -r | grep -q "scheduler is running" || { cat "$d/log/error_log" >&2; exit 1; }
}

halt_one() {  # dir
  local d=$1 pid
  [ -f "$d/pid" ] || return 0
  pid=$(cat "$d/pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$d/pid"
}

add_queues() {  # dir
  local d=$1
  export CUPS_SERVER=$(sed -n 's/^ServerName //p' "$d/conf/client.conf") CUPS_SERVERROOT=$d/conf
  # lpadmin warns that PPDs are deprecated; its messages go to a log.
  admin() { /usr/sbin/lpadmin "$@" 2>>"$d/log/lpadmin" || { cat "$d/log/lpadmin" >&2; return 1; }; }
  admin -p zorp-a-raw -E -v "zorpcap:$d/jobs"
  admin -p zorp-b-office -E -v "zorpcap:$d/jobs" -P "$base/ppd/office.ppd" -o printer-is-shared=true
  admin -p zorp-c-laser -E -v "zorpcap:$d/jobs" -P "$base/ppd/generic.ppd"
  admin -d zorp-c-laser
}

case $cmd in
  start)
    mkdir -p "$base/ppd" "$base/home"
    chmod 755 "$base" "$base/ppd"
    make_ppds "$base/ppd"
    main_port=$(free_port)
    (start_one "$base/main" "$main_port") >&2
    scratch_port=$(free_port)
    (start_one "$base/scratch" "$scratch_port") >&2
    echo "export CUPS_SERVER=127.0.0.1:$main_port"
    echo "export CUPS_SERVERROOT=$base/main/conf"
    echo "export HOME=$base/home"
    echo "export ZORP_CUPS_JOBS=$base/main/jobs"
    echo "export ZORP_CUPS_RAW_QUEUE=zorp-a-raw"
    echo "export ZORP_CUPS_OFFICE_QUEUE=zorp-b-office"
    echo "export ZORP_CUPS_DEFAULT_QUEUE=zorp-c-laser"
    echo "export ZORP_CUPS_SCRATCH_SERVER=127.0.0.1:$scratch_port"
    echo "export ZORP_CUPS_SCRATCH_JOBS=$base/scratch/jobs"
    echo "export ZORP_CUPS_PPD=$base/ppd/generic.ppd"
    echo "export ZORP_CUPS_SCRIPT=$(realpath "$0")"
    echo "unset PRINTER LPDEST"
    ;;
  stop)
    for inst in main scratch; do halt_one "$base/$inst"; done
    ;;
  own)
    # The PPDs that "start" made, beside the generic one.
    base=$(dirname "$(dirname "$ZORP_CUPS_PPD")")
    port=$(free_port)
    (start_one "$run" "$port") >&2
    echo "127.0.0.1:$port"
    ;;
  halt)
    halt_one "$run"
    ;;
  resume)
    (run_one "$run") >&2
    ;;
esac
