"""Scripted device queues for the queue synchronisation's native tests
(test_queue_sync.cpp): messages appear on a device's output queues when the
test puts them there, or as a random schedule of captures with drops, delays
and duplicates plays out; every `has` and `get` is logged by poll; and the
invariants the synchronised groups must keep are checked here, apart from
the code under test."""

import datetime
import random

PREFIX = 'velmora_'


class Feature:
    __slots__ = ('id', 'position')

    def __init__(self, identifier):
        self.id = identifier
        self.position = None


class Message:
    """A picture's metadata, or with `trackedFeatures` a feature message."""

    def __init__(self, role, sequence, time, features=None):
        self.role = role
        self.sequence = sequence
        self.time = time
        if features is not None:
            self.trackedFeatures = features

    def getSequenceNum(self):
        return self.sequence

    def getTimestampDevice(self):
        return datetime.timedelta(seconds=self.time)

    def __repr__(self):
        return '%s #%d at %.3f' % (self.role, self.sequence, self.time)


class Blocked(Exception):
    """A `get` on an empty queue: a device queue would wait here."""


class Queue:
    def __init__(self, device, name):
        self.device = device
        self.name = name
        self.waiting = []

    def has(self):
        answer = bool(self.waiting)
        self.device.log.append((self.device.polls, self.name, 'has', answer))
        return answer

    def get(self):
        self.device.log.append((self.device.polls, self.name, 'get', bool(self.waiting)))
        if not self.waiting:
            raise Blocked(self.name)
        return self.waiting.pop(0)


class Device:
    """Output queues by name, opened with getOutputQueue. Roles named in
    `featureRoles` carry feature messages."""

    def __init__(self, featureRoles=('trackedFeatures',)):
        self.featureRoles = set(featureRoles)
        self.queues = {}
        self.opened = []
        self.log = []
        self.polls = 0
        self.last = {}
        self.schedule = []

    def getOutputQueue(self, name, maxSize, blocking):
        self.opened.append('%s %r %r' % (name, maxSize, blocking))
        return self.queues.setdefault(name, Queue(self, name))

    def _queue(self, role):
        return self.queues.setdefault(PREFIX + role, Queue(self, PREFIX + role))

    def put(self, role, sequence, time):
        features = [Feature(100 * sequence + k) for k in range(3)] if role in self.featureRoles else None
        message = Message(role, sequence, time, features)
        self._queue(role).waiting.append(message)
        self.last[role] = message
        return message

    def renumber(self, role, sequence):
        """The last message put on the role's queue reports another number
        from now on (a message object changed after it was sent)."""
        self.last[role].sequence = sequence

    def waiting(self, role):
        return len(self._queue(role).waiting)

    def beginPoll(self):
        self.polls += 1

    # Schedules

    def load(self, deliveries):
        """(step, role, sequence, time) deliveries, put when advance reaches
        their step."""
        self.schedule = sorted(deliveries, key=lambda delivery: delivery[0])

    def advance(self, step):
        """Puts what is due; whether more is to come."""
        while self.schedule and self.schedule[0][0] <= step:
            _, role, sequence, time = self.schedule.pop(0)
            self.put(role, sequence, time)
        return bool(self.schedule)

    def violations(self):
        """`get` only after `has` answered true on that queue in the same
        poll, and at most once per queue and poll."""
        problems = []
        answered = {}
        gets = {}
        for poll, name, call, answer in self.log:
            key = (poll, name)
            if call == 'has':
                answered[key] = answer
            elif not answered.pop(key, False):
                problems.append('poll %d: get on %s without has answering true' % (poll, name))
            elif gets.setdefault(key, 0) >= 1:
                problems.append('poll %d: a second get on %s' % (poll, name))
            if call == 'get':
                gets[key] = gets.get(key, 0) + 1
        return problems


def schedule(seed, count, required, optional, features, drops=0.0, delays=0.0, duplicates=0.0, inOrder=False,
             period=0.05, jitter=0.0):
    """Deliveries (step, role, sequence, time) of `count` captures, one step
    per capture: each role's message of capture k is due at step k, at time
    1 + k * period (moved by up to `jitter`), unless dropped; delayed by 1 to
    3 steps; sent twice. With `inOrder` each queue keeps capture order."""
    rng = random.Random(seed)
    deliveries = []
    last = {}
    for k in range(count):
        for role in list(required) + list(optional) + list(features):
            if rng.random() < drops:
                continue
            step = k + (rng.randint(1, 3) if rng.random() < delays else 0)
            if inOrder:
                step = max(step, last.get(role, 0))
                last[role] = step
            time = 1.0 + k * period + rng.uniform(-jitter, jitter)
            deliveries.append((step, role, k, time))
            if rng.random() < duplicates:
                again = step + rng.randint(0, 2)
                if inOrder:
                    last[role] = again
                deliveries.append((again, role, k, time))
    return deliveries


def check_groups(groups, required, optional, features, tolerance):
    """The invariants of the synchronised groups, each a dict with number,
    time, frames ({role: message}), features ({role: (message, list)}) and
    warned (whether the warning was printed at its taking)."""
    problems = []
    previous = None
    for index, group in enumerate(groups):
        where = 'group %d (#%d)' % (index, group['number'])
        frames, featureMessages = group['frames'], group['features']
        if not set(required) <= set(frames) <= set(required) | set(optional):
            problems.append('%s: frames %s' % (where, sorted(frames)))
        if set(featureMessages) != set(features):
            problems.append('%s: features %s' % (where, sorted(featureMessages)))
        for role, message in frames.items():
            if message.role != role or hasattr(message, 'trackedFeatures'):
                problems.append('%s: %r under %s' % (where, message, role))
        for role, (message, tracked) in featureMessages.items():
            if message.role != role or tracked is not message.trackedFeatures:
                problems.append('%s: %r under feature role %s' % (where, message, role))
        messages = list(frames.values()) + [message for message, _ in featureMessages.values()]
        if tolerance < 0:
            if any(m.sequence != group['number'] for m in messages) and not group['warned']:
                problems.append('%s: %s without the warning' % (where, messages))
        else:
            if any(abs(m.time - group['time']) > tolerance + 1e-12 for m in messages):
                problems.append('%s at %.4f: %s beyond the tolerance' % (where, group['time'], messages))
        if previous is not None and group['number'] <= previous:
            problems.append('%s: after #%d' % (where, previous))
        previous = group['number']
    return problems


def captures_taken(groups):
    """The capture of each group: the number all its messages carry (None
    when they differ)."""
    taken = []
    for group in groups:
        numbers = {m.sequence for m in group['frames'].values()}
        numbers |= {m.sequence for m, _ in group['features'].values()}
        taken.append(numbers.pop() if len(numbers) == 1 else None)
    return taken
