#!/bin/sh
# kvt-adapter unplug|replug ID NODE: asks the host, over the console, to pull or plug the
# guest's USB adapter ID, and returns once NODE has gone or come back (status 1 if not
# within 10 s).
action=$1 id=$2 node=$3
echo "KVT STEP $action $id" >/dev/console
i=0
while [ $i -lt 200 ]; do
  if [ "$action" = unplug ]; then [ -e "$node" ] || exit 0; else [ -e "$node" ] && exit 0; fi
  sleep 0.05
  i=$((i + 1))
done
exit 1
