"""Which tracked pig each ground truth pig was matched to, frame by frame: its identity switches and its seams.

The matching is the one the CLEAR metrics count switches with: per labelled
frame, an assignment that keeps the previous frame's pairs first and then
maximises IoU, a pair counting from an IoU of 0.5. A switch is a ground truth
pig matched to another tracked id than the one it was last matched to.

A window seam lies between two consecutive labelled frames of different
windows; a pig labelled on both sides survives it when it is matched to the
same tracked id on both sides. That is the cross-window matcher's work.
"""
from dataclasses import dataclass

import numpy as np
from scipy.optimize import linear_sum_assignment

from vexo_pipeline.evaluate.scores import MATCH_THRESHOLD

EPSILON = np.finfo(float).eps


@dataclass(frozen=True)
class Switch:
    frame: int          # the span's frame index where the pig is first matched to its new id
    pig: object         # the ground truth pig
    before: object      # the tracked id it was last matched to
    after: object       # the tracked id it is matched to now
    taken_from: object  # the ground truth pig the new id was last matched to, or None


@dataclass(frozen=True)
class SeamCrossing:
    before: int         # the span's labelled frame before the seam
    after: int          # the one after it
    pig: object
    tracked_before: object  # None: not matched there
    tracked_after: object

    @property
    def survived(self):
        return self.tracked_before is not None and self.tracked_before == self.tracked_after


def frame_matches(labelled):
    """Per labelled frame, {ground truth pig: tracked id} of its matched pairs."""
    previous, matches = {}, []
    for gt_ids, tracked_ids, similarity in zip(labelled.ground_truth, labelled.tracked, labelled.similarity):
        matched = {}
        if len(gt_ids) and len(tracked_ids):
            kept = np.array([[previous.get(pig) == tracked for tracked in tracked_ids] for pig in gt_ids])
            score = 1000 * kept + similarity
            score[similarity < MATCH_THRESHOLD - EPSILON] = 0
            rows, columns = linear_sum_assignment(-score)
            matched = {gt_ids[row]: tracked_ids[column] for row, column in zip(rows, columns)
                       if score[row, column] > EPSILON}
        matches.append(matched)
        previous = matched
    return matches


def switches(labelled, matches):
    """Every identity switch, in frame order."""
    last_tracked, last_pig, found = {}, {}, []
    for frame, matched in zip(labelled.frames, matches):
        for pig, tracked in matched.items():
            before = last_tracked.get(pig)
            if before is not None and before != tracked:
                found.append(Switch(frame, pig, before, tracked, last_pig.get(tracked)))
        for pig, tracked in matched.items():
            last_tracked[pig] = tracked
            last_pig[tracked] = pig
    return found


def seam_crossings(labelled, matches, window_of_frame):
    """Each ground truth pig labelled on both sides of each seam between consecutive labelled frames."""
    crossings = []
    steps = zip(labelled.frames, labelled.frames[1:], labelled.ground_truth, labelled.ground_truth[1:],
                matches, matches[1:])
    for before, after, pigs_before, pigs_after, matched_before, matched_after in steps:
        if window_of_frame(before) == window_of_frame(after):
            continue
        for pig in sorted(set(pigs_before) & set(pigs_after), key=str):
            crossings.append(SeamCrossing(before, after, pig, matched_before.get(pig), matched_after.get(pig)))
    return crossings
