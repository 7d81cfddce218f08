"""Names of the effect groups a model exports in ``vantor_effects_``, by effect order."""

EFFECT_NAME = {
    1: "main_effect",
    2: "interaction",
    3: "3_way_interaction",
    4: "4_way_interaction",
    5: "5_way_interaction",
}
