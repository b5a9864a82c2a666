DROP TABLE playbook;
DROP TABLE playbook_entry;
