"""The intersection heat map and the single-mask view, drawn headless with pyplot."""
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu


@pytest.fixture(autouse=True)
def figures():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda *args, **kwargs: calls.append(plt.gcf()))
    return calls


def table(values):
    keys = [f"Box{k}" for k in (3, 0, 7)][: len(values)]
    return pd.DataFrame(values, index=keys, columns=keys)


def test_heatmap_layout(shown):
    plt.figure()
    vu.draw_intersection_heatmap(table([[0, 12.5, 0], [30, 0, 5.256], [0, 99.999, 0]]))
    assert plt.get_fignums() == [1, 2] and shown == [plt.figure(2)]
    figure = plt.figure(2)
    ax = figure.axes[0]
    assert tuple(figure.get_size_inches()) == (7, 5) and len(figure.axes) == 2  # heat map and colour bar
    assert [t.get_text() for t in ax.get_xticklabels()] == ["Mask 0", "Mask 1", "Mask 2"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["Mask 0", "Mask 1", "Mask 2"]
    cells = [t.get_text() for t in ax.texts]
    assert cells == ["0.00", "12.50", "0.00", "30.00", "0.00", "5.26", "0.00", "100.00", "0.00"]
    assert {t.get_fontsize() for t in ax.texts} == {8}
    assert ax.get_title() == "Intersection Heatmap %"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Mask 2", "Mask 1")
    assert ax.get_aspect() == 1.0


def test_heatmap_colour_scale_is_fixed_to_percentages(shown):
    vu.draw_intersection_heatmap(table([[0, 150, 100], [-3, 0, 50], [0, 0, 0]]))
    mesh = plt.gca().collections[0]
    colours = mesh.to_rgba(mesh.get_array()).reshape(3, 3, 4)
    assert mesh.cmap.name == "Reds"
    np.testing.assert_array_equal(colours[0, 1], colours[0, 2])  # 150 saturates at 100
    np.testing.assert_array_equal(colours[1, 0], colours[0, 0])  # -3 clips at 0
    assert not np.array_equal(colours[1, 2], colours[0, 0])
    assert mesh.get_linewidths()[0] == 0.5 and tuple(mesh.get_edgecolors()[0][:3]) == pytest.approx((0.5, 0.5, 0.5), abs=0.01)


@pytest.mark.parametrize("bad, error", [
    (None, AttributeError),
    (pd.DataFrame([["a", "b"], ["c", "d"]]), (TypeError, ValueError)),
])
def test_heatmap_of_unusable_tables_raises(shown, bad, error):
    with pytest.raises(error):
        vu.draw_intersection_heatmap(bad)
    assert shown == []


def test_mask_view_draws_on_the_current_axes_without_showing(shown):
    mask = np.zeros((1, 48, 64), bool)
    mask[0, 10:20, 5:30] = True
    ax = plt.figure().add_subplot()
    assert vu.video_segments_mask_visual({4: {2: mask}}, 4, 2) is None
    assert plt.get_fignums() == [1] and shown == []
    image = ax.get_images()[0]
    assert image.get_array().shape == (48, 64)
    np.testing.assert_array_equal(image.get_array(), mask[0])
    assert image.get_cmap().name == plt.rcParams["image.cmap"]


@pytest.mark.parametrize("frame_idx, object_id, missing", [(5, 2, 5), (4, 3, 3)])
def test_mask_view_of_a_missing_frame_or_object_raises_key_error(frame_idx, object_id, missing):
    with pytest.raises(KeyError, match=str(missing)):
        vu.video_segments_mask_visual({4: {2: np.zeros((1, 4, 4))}}, frame_idx, object_id)
    assert plt.get_fignums() == []
